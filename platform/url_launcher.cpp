#include "platform/url_launcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

bool openUrlInDefaultHandler (const juce::String& url, int waitMilliseconds)
{
    if (url.isEmpty())
        return false;

    const std::string urlText (url.toRawUTF8());
    char program[] = "xdg-open";
    char* const argv[] = { program, const_cast<char*> (urlText.c_str()), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals, defaults;
    sigemptyset (&noSignals);
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawnError = posix_spawnp (&pid, program, &actions, &attributes, argv, environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    if (spawnError != 0)
        return false;

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, waitMilliseconds));

    for (;;)
    {
        int status = 0;
        const auto result = waitpid (pid, &status, WNOHANG);

        if (result == pid)
            return WIFEXITED (status) && WEXITSTATUS (status) == 0;

        if (result < 0 && errno != EINTR)
            return false;

        if (std::chrono::steady_clock::now() >= end)
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // Still running: the handler has started. Reap it whenever it ends.
    std::thread ([pid] {
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();

    return true;
}
