#pragma once

#include <cstddef>

namespace nelvaro::test {

// Makes heap allocations of exactly `bytes` bytes fail on every thread but
// the one that made the object, while it lives: malloc, calloc, realloc and
// the aligned forms return null, so operator new throws std::bad_alloc. The
// first `skip` of those allocations still succeed. It reaches worker threads
// that the code under test starts (their scratch buffers), while the calling
// thread keeps allocating as usual. One at a time.
//
// The test executable's allocation forwarders (support/allocation_counter.cpp,
// support/audio_thread_guard.cpp) apply it; in sanitizer builds, where the
// sanitizer owns the allocator, nothing fails and active() is false.
class ScopedAllocationFailure
{
public:
    explicit ScopedAllocationFailure(std::size_t bytes, long skip = 0);
    ~ScopedAllocationFailure();
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

    // How many allocations it made fail so far.
    long failures() const;

    static bool active();
};

namespace detail {
// For the allocation forwarders: whether this allocation is to fail.
bool failAllocation(std::size_t bytes) noexcept;
} // namespace detail

} // namespace nelvaro::test
