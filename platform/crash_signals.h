#pragma once

#include <csignal>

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
// The main thread gets an alternate signal stack, so that a stack overflow
// there still reaches the hook. Other threads have none: an overflow on one
// of them ends the process without the hook.

/** The crash hook; its argument is the signal number cast to a pointer. */
using CrashHook = void (*) (void*);

/** Installs the hook for every crash of the process. Call once, on the main
    thread, before any other thread exists; a later call replaces the hook. */
void installCrashHook (CrashHook hook);

/** The fatal signals that count as a crash. */
inline constexpr int crashSignals[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };
