/*
 * Shared atomic switches decide which allocations the forwarders fail. The constructor sets the
 * size and skip count and clears the tally before arming with a release store, so a forwarder that
 * reads armed with acquire also sees them. failAllocation checks the size, spends the skips, then
 * counts each failure. The destructor disarms first. Only the constructing thread is marked
 * exempt.
 */
#include "support/allocation_failure.h"

#include "support/sanitizer.h"

#include <atomic>

namespace nelvaro::test {

namespace {

// Plain values of the executable, so that reading them allocates nothing.
std::atomic<bool> armed{false};
std::atomic<std::size_t> failingSize{0};
std::atomic<long> toSkip{0};
std::atomic<long> failed{0};
thread_local bool exempt = false;

} // namespace

namespace detail {

bool failAllocation(std::size_t bytes) noexcept
{
    if (!armed.load(std::memory_order_acquire) || exempt || bytes != failingSize.load(std::memory_order_relaxed))
        return false;
    // fetch_sub returns the old value, and toSkip keeps falling below zero. With skip 2, the first
    // two matching calls see 2 and 1 and succeed; the third sees 0 and fails.
    if (toSkip.fetch_sub(1, std::memory_order_relaxed) > 0)
        return false;
    failed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace detail

ScopedAllocationFailure::ScopedAllocationFailure(std::size_t bytes, long skip)
{
    exempt = true;
    failingSize.store(bytes, std::memory_order_relaxed);
    toSkip.store(skip, std::memory_order_relaxed);
    failed.store(0, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
}

ScopedAllocationFailure::~ScopedAllocationFailure()
{
    armed.store(false, std::memory_order_release);
    exempt = false;
}

long ScopedAllocationFailure::failures() const
{
    return failed.load(std::memory_order_relaxed);
}

bool ScopedAllocationFailure::active()
{
    return !NELVARO_TEST_SANITIZED;
}

} // namespace nelvaro::test
