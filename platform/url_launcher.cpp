/*
 * Opens a URL by running xdg-open as a child process and judging the outcome by its exit status
 * within a wait. spawnUrlHandler starts the child in its own session with stdin from /dev/null,
 * stderr sent to stdout, higher descriptors closed and signals reset. awaitUrlHandler polls the
 * child until it exits or the wait runs out, and reap then waits it out so it does not linger as a
 * zombie. The synchronous entry point waits on the calling thread. The async one waits on a
 * detached thread, fulfils a shared promise and posts the callback to the message thread.
 */
#include "platform/url_launcher.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace
{
// Starts xdg-open with the URL; the child's process id, or -1 when it could
// not be started.
pid_t spawnUrlHandler (const juce::String& url)
{
    if (url.isEmpty())
        return -1;

    const std::string urlText (url.toRawUTF8());
    char program[] = "xdg-open";
    // argv points into urlText, which must stay alive until posix_spawnp returns.
    char* const argv[] = { program, const_cast<char*> (urlText.c_str()), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, STDERR_FILENO, STDOUT_FILENO);
    // Every descriptor above stderr is closed in the child, so none of the application's open
    // files reach xdg-open.
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals, defaults;
    sigemptyset (&noSignals);
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    // The child starts with no blocked signals and with SIGPIPE at its default action, whatever
    // this process blocks or ignores.
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    // SETSID puts the child in a new session, away from the application's terminal and process
    // group.
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawnError = posix_spawnp (&pid, program, &actions, &attributes, argv, environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    return spawnError == 0 ? pid : -1;
}

// Waits up to waitMilliseconds for the handler's answer: false when it failed,
// true when it succeeded or still runs. *stillRunning tells the caller to reap
// it later.
bool awaitUrlHandler (pid_t pid, int waitMilliseconds, bool* stillRunning)
{
    *stillRunning = false;
    // A negative wait counts as zero, so the child is polled exactly once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, waitMilliseconds));

    for (;;)
    {
        int status = 0;
        const auto result = waitpid (pid, &status, WNOHANG);

        // A child ended by a signal or exiting with a nonzero status counts as a failure.
        if (result == pid)
            return WIFEXITED (status) && WEXITSTATUS (status) == 0;

        // EINTR only retries the poll; any other error means the child cannot be waited on.
        if (result < 0 && errno != EINTR)
            return false;

        if (std::chrono::steady_clock::now() >= end)
            break;

        // Polls every 10 ms, so a 500 ms wait makes about 50 polls.
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // Still running: the handler has started.
    *stillRunning = true;
    return true;
}

void reap (pid_t pid)
{
    int status = 0;

    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

bool openUrlInDefaultHandler (const juce::String& url, int waitMilliseconds)
{
    const auto pid = spawnUrlHandler (url);

    if (pid < 0)
        return false;

    bool stillRunning = false;
    const bool started = awaitUrlHandler (pid, waitMilliseconds, &stillRunning);

    // Reaped whenever it ends.
    if (stillRunning)
    {
        try
        {
            // If no thread can be made, the child stays unreaped and the result still stands.
            std::thread ([pid] { reap (pid); }).detach();
        }
        catch (const std::system_error&)
        {
        }
    }

    return started;
}

std::shared_future<bool> openUrlInDefaultHandlerAsync (const juce::String& url, int waitMilliseconds,
                                                       std::function<void (bool started)> onOutcome)
{
    // Shared: the promise must outlive a thread that could not be started.
    const auto outcome = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> future = outcome->get_future().share();

    // The promise is set before the callback is posted, so the future is ready before the callback
    // runs. Each path below calls deliver exactly once, as set_value allows.
    const auto deliver = [outcome] (const std::function<void (bool)>& callback, bool started) {
        outcome->set_value (started);

        if (callback != nullptr)
            juce::MessageManager::callAsync ([callback, started] { callback (started); });
    };

    const auto pid = spawnUrlHandler (url);

    if (pid < 0)
    {
        deliver (onOutcome, false);
        return future;
    }

    try
    {
        // The thread holds a copy of deliver and so of the promise. It reaps a still-running child
        // only after delivering, so the callback does not wait for xdg-open to end.
        std::thread ([pid, waitMilliseconds, deliver, onOutcome] {
            bool stillRunning = false;
            deliver (onOutcome, awaitUrlHandler (pid, waitMilliseconds, &stillRunning));

            if (stillRunning)
                reap (pid);
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to wait on: this one waits (the handler stays unreaped).
        bool stillRunning = false;
        // Here the caller is blocked for up to waitMilliseconds, and the future is ready by the
        // time this returns.
        deliver (onOutcome, awaitUrlHandler (pid, waitMilliseconds, &stillRunning));
    }

    return future;
}
