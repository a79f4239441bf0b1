#include "platform/crash_signals.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
std::atomic<CrashHook> installedHook { nullptr };

// Whether the hook has run: not yet, running (on hookThread), or done.
enum HookState : int
{
    hookNotRun,
    hookRunning,
    hookDone
};

std::atomic<int> hookState { hookNotRun };
std::atomic<pid_t> hookThread { 0 };
std::terminate_handler previousTerminateHandler = nullptr;

// Room for the handler on an overflowed main-thread stack; static, so the
// stack exists without the heap.
alignas (16) char mainThreadStack[CrashSignalStack::signalStackBytes];

static_assert (std::atomic<CrashHook>::is_always_lock_free && std::atomic<int>::is_always_lock_free
                   && std::atomic<pid_t>::is_always_lock_free,
               "the handler's atomics must be lock-free to be async-signal-safe");

void runHookOnce (int signalNumber)
{
    const auto self = gettid();
    int expected = hookNotRun;

    if (hookState.compare_exchange_strong (expected, hookRunning))
    {
        hookThread.store (self);

        if (auto hook = installedHook.load())
            hook (reinterpret_cast<void*> (static_cast<std::intptr_t> (signalNumber)));

        hookState.store (hookDone);
        return;
    }

    // Another thread's crash is running the hook, and that thread ends the
    // process once the hook is done: until then this crash must not end it. A
    // crash inside the hook, on the hook's own thread, never waits for itself.
    for (int waited = 0;
         waited < crashHookWaitMilliseconds && hookState.load() == hookRunning && hookThread.load() != self;
         waited += 10)
        poll (nullptr, 0, 10);
}

void onCrashSignal (int signalNumber)
{
    runHookOnce (signalNumber);

    // The default action from here on. The crash signals are blocked while
    // this handler runs, so the raise stays pending and ends the process the
    // moment the handler returns (a faulting instruction would also fault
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
    stack.ss_sp = mainThreadStack;
    stack.ss_size = sizeof (mainThreadStack);
    stack.ss_flags = 0;
    sigaltstack (&stack, nullptr);

    // The handler stays installed while it runs (no reset on entry), so that
    // a crash of the same kind on another thread waits for the hook instead
    // of ending the process at once.
    struct sigaction action
    {};
    action.sa_handler = onCrashSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset (&action.sa_mask);

    // While the hook writes, no other crash signal interrupts this thread; a
    // crash inside the hook ends the process with the default action.
    for (const auto signalNumber : crashSignals)
        sigaddset (&action.sa_mask, signalNumber);

    for (const auto signalNumber : crashSignals)
        sigaction (signalNumber, &action, nullptr);

    const auto previous = std::set_terminate (onTerminate);

    if (previous != onTerminate)
        previousTerminateHandler = previous;
}

CrashSignalStack::CrashSignalStack()
{
    stack_t current {};

    if (sigaltstack (nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return; // the thread has one already

    const auto page = (std::size_t) sysconf (_SC_PAGESIZE);
    const auto bytes = signalStackBytes + page;
    auto* memory = mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

    if (memory == MAP_FAILED)
        return;

    // A guard page below the stack: a handler that overran it would end the
    // process instead of writing over other memory.
    mprotect (memory, page, PROT_NONE);

    stack_t stack {};
    stack.ss_sp = static_cast<char*> (memory) + page;
    stack.ss_size = signalStackBytes;

    if (sigaltstack (&stack, nullptr) != 0)
    {
        munmap (memory, bytes);
        return;
    }

    mapping = memory;
    mappingBytes = bytes;
}

CrashSignalStack::~CrashSignalStack()
{
    if (mapping == nullptr)
        return;

    stack_t off {};
    off.ss_flags = SS_DISABLE;
    sigaltstack (&off, nullptr);
    munmap (mapping, mappingBytes);
}
