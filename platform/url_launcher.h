#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <future>

/** Hands a URL ("mailto:", "https:" and so on) to the user's default handler
    for it through xdg-open, and reports whether the handler started.

    The URL is passed as one argument, never through a shell. The launch
    counts as failed when xdg-open cannot be run or exits with an error within
    waitMilliseconds; as started when it exits successfully, or when it is
    still running then (some desktops run the handler itself in the
    foreground; such a process is reaped in the background when it ends). The
    handler runs in a session of its own, with its standard output sent to
    this process's standard error. Blocks the calling thread for up to
    waitMilliseconds. Message thread or any other thread. */
bool openUrlInDefaultHandler (const juce::String& url, int waitMilliseconds = 3000);

/** The same launch without waiting for it: returns at once, and onOutcome
    receives whether the handler started (as above) on the message thread, as
    soon as that is known and at most about waitMilliseconds later. onOutcome
    may run after its caller has gone: it must hold what it needs. Message
    thread.

    The outcome is also returned as a future, ready as soon as it is known
    (before onOutcome is posted), for a caller that must learn it where the
    message thread no longer delivers anything, for example while the
    application quits: waiting on it takes at most about waitMilliseconds from
    the launch. */
std::shared_future<bool> openUrlInDefaultHandlerAsync (const juce::String& url, int waitMilliseconds,
                                                       std::function<void (bool started)> onOutcome);
