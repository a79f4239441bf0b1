#include "platform/crash_signals.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>

namespace
{
std::atomic<CrashHook> installedHook { nullptr };
std::atomic<bool> hookHasRun { false };
std::terminate_handler previousTerminateHandler = nullptr;

// Room for the handler on an overflowed main-thread stack; static, so the
// stack exists without the heap.
alignas (16) char alternateStack[64 * 1024];

static_assert (std::atomic<CrashHook>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
               "the handler's atomics must be lock-free to be async-signal-safe");

void runHookOnce (int signalNumber)
{
    if (hookHasRun.exchange (true))
        return;

    if (auto hook = installedHook.load())
        hook (reinterpret_cast<void*> (static_cast<std::intptr_t> (signalNumber)));
}

void onCrashSignal (int signalNumber)
{
    runHookOnce (signalNumber);

    // SA_RESETHAND has restored the default action. The signal is blocked
    // while this handler runs, so the raise stays pending and ends the process
    // the moment the handler returns (a faulting instruction would also fault
    // again).
    std::signal (signalNumber, SIG_DFL);
    std::raise (signalNumber);
}

void onTerminate()
{
    runHookOnce (SIGABRT);

    if (previousTerminateHandler != nullptr)
        previousTerminateHandler();

    std::abort();
}
} // namespace

void installCrashHook (CrashHook hook)
{
    installedHook.store (hook);

    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof (alternateStack);
    stack.ss_flags = 0;
    sigaltstack (&stack, nullptr);

    struct sigaction action
    {};
    action.sa_handler = onCrashSignal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset (&action.sa_mask);

    // While the hook writes, no other crash signal interrupts it.
    for (const auto signalNumber : crashSignals)
        sigaddset (&action.sa_mask, signalNumber);

    for (const auto signalNumber : crashSignals)
        sigaction (signalNumber, &action, nullptr);

    const auto previous = std::set_terminate (onTerminate);

    if (previous != onTerminate)
        previousTerminateHandler = previous;
}
