// The test executable's pthread_create: it forwards every call to the C
// library's, except the one start a ScopedThreadStartFailure names. The
// executable's definition takes precedence over the C library's for every
// caller in the process; the real function is the next definition the
// dynamic linker finds.
#include "support/thread_start_failure.h"

#include "support/sanitizer.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> toSkip{0};
std::atomic<long> asked{0};
std::atomic<bool> refusedOne{false};

// Whether this start is the one to refuse.
bool refuseStart() noexcept
{
    if (!armed.load(std::memory_order_acquire))
        return false;
    const long index = asked.fetch_add(1, std::memory_order_acq_rel);
    if (index != toSkip.load(std::memory_order_relaxed))
        return false;
    refusedOne.store(true, std::memory_order_release);
    return true;
}

} // namespace

#if !NELVARO_TEST_SANITIZED

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<Create> real{nullptr};
    Create create = real.load(std::memory_order_acquire);
    if (create == nullptr)
    {
        create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
        real.store(create, std::memory_order_release);
    }
    if (refuseStart())
        return EAGAIN;
    return create(thread, attributes, start, argument);
}

#endif

namespace nelvaro::test {

ScopedThreadStartFailure::ScopedThreadStartFailure(long skip)
{
    toSkip.store(skip, std::memory_order_relaxed);
    asked.store(0, std::memory_order_relaxed);
    refusedOne.store(false, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
}

ScopedThreadStartFailure::~ScopedThreadStartFailure()
{
    armed.store(false, std::memory_order_release);
}

long ScopedThreadStartFailure::starts() const
{
    return asked.load(std::memory_order_acquire);
}

bool ScopedThreadStartFailure::refused() const
{
    return refusedOne.load(std::memory_order_acquire);
}

bool ScopedThreadStartFailure::active()
{
    return !NELVARO_TEST_SANITIZED;
}

} // namespace nelvaro::test
