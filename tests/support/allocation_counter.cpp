// Thin counting wrappers around the C library's allocator for the test
// executable. They forward every call unchanged to glibc's own entry points
// and only count calls made while a ScopedAllocationCounter is alive on the
// calling thread (or fail the ones a ScopedAllocationFailure names); free and
// the aligned forms are left to support/audio_thread_guard.cpp.
// In sanitizer builds the sanitizer's own allocator must see every call, so
// there are no wrappers and nothing is counted.
#include "support/allocation_counter.h"

#include "support/allocation_failure.h"
#include "support/sanitizer.h"

#include <cstddef>

namespace {

// Plain thread-local values of the executable: reading them allocates nothing.
thread_local int armed = 0;
thread_local std::size_t allocations = 0;

inline void note_allocation()
{
    if (armed > 0)
        ++allocations;
}

} // namespace

#if !NELVARO_TEST_SANITIZED

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
}

extern "C" {

void* malloc(std::size_t size) noexcept
{
    note_allocation();
    if (nelvaro::test::detail::failAllocation(size))
        return nullptr;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    note_allocation();
    if (nelvaro::test::detail::failAllocation(count * size))
        return nullptr;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    note_allocation();
    if (nelvaro::test::detail::failAllocation(size))
        return nullptr;
    return __libc_realloc(pointer, size);
}

} // extern "C"

#endif

namespace nelvaro::test {

ScopedAllocationCounter::ScopedAllocationCounter() : start(allocations) { ++armed; }

ScopedAllocationCounter::~ScopedAllocationCounter() { --armed; }

std::size_t ScopedAllocationCounter::count() const { return allocations - start; }

bool ScopedAllocationCounter::active() { return !NELVARO_TEST_SANITIZED; }

} // namespace nelvaro::test
