#include "platform/quit_signals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The pipe from the handler to the message loop. Made once and never closed:
// a handler running on another thread while an object goes still writes to
// a descriptor that is open.
int pipeEnds[2] = { -1, -1 };
std::atomic<int> pipeWriteEnd { -1 };

static_assert (std::atomic<int>::is_always_lock_free, "the handler's atomic must be lock-free");

void onQuitSignal (int signalNumber)
{
    const int savedErrno = errno;
    const int fd = pipeWriteEnd.load();

    // A full pipe (a storm of signals nobody reads) drops the byte: one is
    // enough.
    if (fd >= 0)
    {
        const auto byte = (unsigned char) signalNumber;
        [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
    }

    errno = savedErrno;
}

bool makePipe()
{
    if (pipeEnds[0] >= 0)
        return true;

    if (::pipe2 (pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        pipeEnds[0] = pipeEnds[1] = -1;
        return false;
    }

    pipeWriteEnd.store (pipeEnds[1]);
    return true;
}
} // namespace

QuitSignals::QuitSignals (std::function<void (int)> callback) : onSignal (std::move (callback))
{
    if (! makePipe())
        return;

    // Bytes that signals wrote while no object watched are old news.
    unsigned char old[64];
    while (::read (pipeEnds[0], old, sizeof (old)) > 0)
    {
    }

    juce::LinuxEventLoop::registerFdCallback (pipeEnds[0], [this] (int) { readPipe(); });

    struct sigaction action
    {};

    action.sa_handler = onQuitSignal;
    // Calls that another thread is inside when a signal lands on it go on
    // instead of failing with EINTR; the handled signals wait for each other.
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (const int signalNumber : handledSignals)
        sigaddset (&action.sa_mask, signalNumber);

    for (const int signalNumber : handledSignals)
        ::sigaction (signalNumber, &action, nullptr);

    active = true;
}

QuitSignals::~QuitSignals()
{
    // The handlers stay: a signal from here on is written to the pipe and
    // never read.
    if (active)
        juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
}

void QuitSignals::readPipe()
{
    unsigned char bytes[64];
    int first = 0;

    for (;;)
    {
        const auto n = ::read (pipeEnds[0], bytes, sizeof (bytes));

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        if (first == 0)
            first = bytes[0];
    }

    if (first == 0 || signalled)
        return;

    signalled = true;

    if (onSignal)
        onSignal (first);
}
