#pragma once

namespace nelvaro::test {

// While it lives, one thread start of this process fails as the system fails
// it when there is no room for the new thread's stack: pthread_create returns
// EAGAIN, so std::thread throws std::system_error ("Resource temporarily
// unavailable") and juce::Thread::startThread returns false. It is the start
// after the first `skip` ones asked for since the object was made, on any
// thread; the others start as usual. One at a time.
//
// The test executable's pthread_create forwarder applies it (every caller in
// the process reaches it: the standard library, the framework, TensorFlow
// Lite). In sanitizer builds, whose interceptors own pthread_create, nothing
// fails and active() is false. NoNewThreads (support/no_new_threads.h) makes
// every start fail, in every build.
class ScopedThreadStartFailure
{
public:
    explicit ScopedThreadStartFailure(long skip = 0);
    ~ScopedThreadStartFailure();
    ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
    ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

    // Thread starts asked for since it was made, the refused one included.
    long starts() const;
    // Whether it refused one.
    bool refused() const;

    static bool active();
};

} // namespace nelvaro::test
