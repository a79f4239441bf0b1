#pragma once

#include <pthread.h>

#include <cstddef>

namespace nelvaro::test {

// While it lives, no thread of this process can start: every new thread that
// does not choose its own stack size asks for one larger than the address
// space (std::thread and the framework's threads both take the default).
struct NoNewThreads
{
    NoNewThreads()
    {
        pthread_getattr_default_np(&previous);
        pthread_attr_t impossible;
        pthread_attr_init(&impossible);
        pthread_attr_setstacksize(&impossible, static_cast<std::size_t>(1) << 52);
        pthread_setattr_default_np(&impossible);
        pthread_attr_destroy(&impossible);
    }

    ~NoNewThreads()
    {
        pthread_setattr_default_np(&previous);
        pthread_attr_destroy(&previous);
    }

    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

    pthread_attr_t previous;
};

} // namespace nelvaro::test
