#pragma once

#include <csignal>
#include <cstddef>

// What ends the process as a crash on this system, and the hook that runs
// when it does.
//
// A crash is a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an
// unhandled C++ exception (std::terminate, which goes on to abort). The hook
// runs once, on the crashing thread, inside a signal handler: it may use only
// async-signal-safe calls and no heap. Afterwards the process ends with the
// signal's default action, so its exit status and any core dump stay what
// they would have been without the hook. An unhandled exception first runs
// the hook, then the runtime's usual terminate handler (which names the
// exception on standard error), and then ends as SIGABRT.
//
// Crashes at once on several threads: the first runs the hook, the others
// wait (at most crashHookWaitMilliseconds) until it is done, so that no
// second crash ends the process half-way through the hook. A crash inside
// the hook itself ends the process at once.
//
// The main thread gets an alternate signal stack, so that a stack overflow
// there still reaches the hook. Another thread gets one only while it holds a
// CrashSignalStack; without it an overflow there ends the process without
// the hook.

/** The crash hook; its argument is the signal number cast to a pointer. */
using CrashHook = void (*) (void*);

/** Installs the hook for every crash of the process. Call once, on the main
    thread, before any other thread exists; a later call replaces the hook. */
void installCrashHook (CrashHook hook);

/** The fatal signals that count as a crash. */
inline constexpr int crashSignals[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };

/** How long a crash on one thread waits for the hook that another crash is
    running before it ends the process anyway. */
inline constexpr int crashHookWaitMilliseconds = 2000;

/** An alternate signal stack for the calling thread while this object lives,
    so that a stack overflow on the thread still reaches the crash hook. Make
    one as the first local of a thread's body, on that thread; a thread that
    already has an alternate stack (the main thread) keeps its own. It maps
    signalStackBytes of address space (plus a guard page) that only a crash
    touches, and allocates nothing from the heap. */
class CrashSignalStack
{
public:
    CrashSignalStack();
    ~CrashSignalStack();

    CrashSignalStack (const CrashSignalStack&) = delete;
    CrashSignalStack& operator= (const CrashSignalStack&) = delete;

    /** Whether this object gave the thread its alternate stack. */
    bool isInstalled() const { return mapping != nullptr; }

    static constexpr std::size_t signalStackBytes = 64 * 1024;

private:
    void* mapping = nullptr;
    std::size_t mappingBytes = 0;
};
