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

#include <malloc.h>

#include <algorithm>
#include <cstddef>

namespace {

// Plain thread-local values of the executable: reading them allocates nothing.
thread_local int armed = 0;
thread_local std::size_t allocations = 0;
thread_local long long heldBytes = 0;
thread_local long long peakHeldBytes = 0;

inline void note_allocation()
{
    if (armed > 0)
        ++allocations;
}

// A block as the allocator holds it: its usable size and its header.
inline long long block_bytes(void* pointer)
{
    return static_cast<long long>(malloc_usable_size(pointer)) + 8;
}

inline void note_block(void* pointer)
{
    if (armed == 0 || pointer == nullptr)
        return;
    heldBytes += block_bytes(pointer);
    peakHeldBytes = std::max(peakHeldBytes, heldBytes);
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
    void* pointer = __libc_malloc(size);
    note_block(pointer);
    return pointer;
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    note_allocation();
    if (nelvaro::test::detail::failAllocation(count * size))
        return nullptr;
    void* pointer = __libc_calloc(count, size);
    note_block(pointer);
    return pointer;
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    note_allocation();
    if (nelvaro::test::detail::failAllocation(size))
        return nullptr;
    const long long before = armed > 0 && pointer != nullptr ? block_bytes(pointer) : 0;
    void* moved = __libc_realloc(pointer, size);
    if (moved != nullptr || size == 0)
        heldBytes -= before;
    note_block(moved);
    return moved;
}

} // extern "C"

#endif

namespace nelvaro::test {

ScopedAllocationCounter::ScopedAllocationCounter() : start(allocations), startBytes(heldBytes)
{
    peakHeldBytes = heldBytes;
    ++armed;
}

ScopedAllocationCounter::~ScopedAllocationCounter() { --armed; }

std::size_t ScopedAllocationCounter::count() const { return allocations - start; }

long long ScopedAllocationCounter::peakBytes() const { return peakHeldBytes - startBytes; }

bool ScopedAllocationCounter::active() { return !NELVARO_TEST_SANITIZED; }

namespace detail {

void noteFree(void* pointer) noexcept
{
    if (armed > 0 && pointer != nullptr)
        heldBytes -= block_bytes(pointer);
}

} // namespace detail

} // namespace nelvaro::test
