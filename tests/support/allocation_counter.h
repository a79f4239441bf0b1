#pragma once

#include <cstddef>

namespace nelvaro::test {

// Counts heap allocations (malloc, calloc, realloc, and therefore operator
// new) made by the current thread while an instance is alive. Other threads
// and code outside the scope are not counted; the allocator itself is the
// system's, unchanged.
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

    // Allocations counted since this instance was created.
    std::size_t count() const;

    // False in sanitizer builds, where nothing is counted (count() stays 0).
    static bool active();

private:
    std::size_t start;
};

} // namespace nelvaro::test
