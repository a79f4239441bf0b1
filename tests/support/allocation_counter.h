#pragma once

#include <cstddef>

namespace nelvaro::test {

// Counts heap allocations (malloc, calloc, realloc, and therefore operator
// new) made by the current thread while an instance is alive, and the most
// heap the thread held at once meanwhile. Other threads and code outside the
// scope are not counted; the allocator itself is the system's, unchanged.
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

    // Allocations counted since this instance was created.
    std::size_t count() const;

    // The most bytes of heap blocks, each as the allocator holds it (its
    // usable size and an 8-byte header), that the thread held at once since
    // this instance was created, beyond what it held then: the blocks it
    // allocated less those it freed while an instance was alive. The latest
    // instance made on a thread sets the start. 0 in sanitizer builds.
    long long peakBytes() const;

    // False in sanitizer builds, where nothing is counted (count() stays 0).
    static bool active();

private:
    std::size_t start;
    long long startBytes;
};

namespace detail {
// For the free forwarder: a block is freed.
void noteFree(void* pointer) noexcept;
} // namespace detail

} // namespace nelvaro::test
