#pragma once

#include <csignal>
#include <functional>

// The signals by which the system, the session or a terminal asks the
// application to end: SIGTERM (a shutdown, a logout, `kill`), SIGHUP (the
// session or the terminal went away; a logout may send it after SIGTERM) and
// SIGINT (Ctrl+C in the terminal it was started from). SIGKILL, which a
// shutdown sends to what is still running some seconds later, cannot be
// caught: it ends the process where it stands.

/** Turns the quit signals into one call on the message thread, so that the
    application ends as it does when its window is closed, instead of
    where the signal finds it.

    The handler does nothing but write the signal's number to a pipe (an
    async-signal-safe write), whichever thread the signal lands on; the
    message loop watches the pipe's other end and calls onSignal with the
    first signal, once. Every later signal is taken and ignored, so that a
    second signal while the application ends does not cut that short.

    From the first object on, the signals never end the process by
    themselves, up to its very end: when the object goes the pipe is no
    longer watched, and a signal that comes later (while the framework and
    the process end) is taken and ignored. Programs started from here get the
    default actions back when they start.

    Make it, and destroy it, on the message thread; one at a time. */
class QuitSignals
{
public:
    /** Installs the handler for SIGTERM, SIGHUP and SIGINT (for the rest of
        the process) and watches the pipe. A signal taken before the message
        loop runs is answered when it does; one taken before this object was
        made is not. */
    explicit QuitSignals (std::function<void (int signalNumber)> onSignal);
    ~QuitSignals();

    QuitSignals (const QuitSignals&) = delete;
    QuitSignals& operator= (const QuitSignals&) = delete;

    /** Whether the handlers are installed and the pipe watched. */
    bool isActive() const { return active; }

    /** The signals handled. */
    static constexpr int handledSignals[] = { SIGTERM, SIGHUP, SIGINT };

private:
    void readPipe();

    std::function<void (int)> onSignal;
    bool active = false;
    bool signalled = false; // onSignal has been called
};
