// Forwarders for free, the aligned allocation functions and the pthread
// mutex locks that count calls on threads with an armed AudioThreadGuard
// (malloc, calloc and realloc are counted by the suite's allocation counter).
// The executable's definitions take precedence over the C library's for
// every caller in the process (the allocation functions are made to be
// replaced this way); the real functions are the C library's __libc_* entry
// points and, for the locks, the next definition found by the dynamic linker.

#include "support/audio_thread_guard.h"

#include "support/allocation_counter.h"
#include "support/allocation_failure.h"
#include "support/sanitizer.h"

// Sanitizers bring allocators and lock interceptors of their own; the
// forwarders then stay out of the way and the guard reports itself inactive.
#define NELVARO_AUDIO_THREAD_HOOKS (!NELVARO_TEST_SANITIZED)

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <dlfcn.h>
#include <pthread.h>

extern "C" {
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Plain thread-locals of the executable: no allocation to reach them.
thread_local bool armed = false;
thread_local unsigned long allocationCount = 0;
thread_local unsigned long freeCount = 0;
thread_local unsigned long lockCount = 0;

} // namespace

#if NELVARO_AUDIO_THREAD_HOOKS

namespace {

template <typename Function>
Function nextDefinition(std::atomic<Function>& cache, const char* name)
{
    Function f = cache.load(std::memory_order_acquire);
    if (f == nullptr)
    {
        f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

using LockFunction = int (*)(pthread_mutex_t*);
std::atomic<LockFunction> realLock{nullptr};
std::atomic<LockFunction> realTryLock{nullptr};

} // namespace

extern "C" {

void free(void* pointer) noexcept
{
    if (armed && pointer != nullptr)
        ++freeCount;
    nelvaro::test::detail::noteFree(pointer);
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    if (armed)
        ++allocationCount;
    if (nelvaro::test::detail::failAllocation(size))
        return nullptr;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    if (armed)
        ++allocationCount;
    if (nelvaro::test::detail::failAllocation(size))
        return nullptr;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
        return EINVAL;
    if (armed)
        ++allocationCount;
    if (nelvaro::test::detail::failAllocation(size))
        return ENOMEM;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *result = pointer;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    if (armed)
        ++lockCount;
    return nextDefinition(realLock, "pthread_mutex_lock")(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept
{
    if (armed)
        ++lockCount;
    return nextDefinition(realTryLock, "pthread_mutex_trylock")(mutex);
}

} // extern "C"

#endif

namespace nelvaro::test {

bool AudioThreadGuard::active()
{
    return NELVARO_AUDIO_THREAD_HOOKS != 0;
}

AudioThreadGuard::AudioThreadGuard()
{
    allocationCount = 0;
    freeCount = 0;
    lockCount = 0;
    armed = true;
}

AudioThreadGuard::~AudioThreadGuard()
{
    armed = false;
}

AudioThreadCounts AudioThreadGuard::counts() const
{
    const bool wasArmed = armed;
    armed = false;
    const AudioThreadCounts result{allocationCount + allocationCounter.count(), freeCount, lockCount};
    armed = wasArmed;
    return result;
}

} // namespace nelvaro::test
