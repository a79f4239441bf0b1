/*
 * Gives std::vector storage aligned to Alignment bytes by calling std::aligned_alloc with a size
 * rounded up to a multiple of Alignment, and frees it with std::free. Every instance compares
 * equal, so any copy or rebind can free another's storage.
 */
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace nelvaro {

// Allocator for std::vector whose storage starts on an Alignment-byte boundary
// (for vectorised loops over sample buffers).
template <typename T, std::size_t Alignment = 32>
struct AlignedAllocator
{
    using value_type = T;

    template <typename U>
    struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        // Keeps n * sizeof(T) plus the rounding below from overflowing std::size_t.
        if (n > static_cast<std::size_t>(-1) / sizeof(T) - Alignment)
            throw std::bad_alloc();
        std::size_t bytes = n * sizeof(T);
        // Rounds up to a multiple of Alignment, as aligned_alloc requires: 10 floats, 40 bytes,
        // become 64.
        bytes = (bytes + Alignment - 1) / Alignment * Alignment;
        // A zero-byte request still asks for one Alignment-sized block.
        void* p = std::aligned_alloc(Alignment, bytes == 0 ? Alignment : bytes);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const AlignedAllocator<U, Alignment>&) const noexcept
    {
        return false;
    }
};

} // namespace nelvaro
