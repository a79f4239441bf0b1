#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nelvaro::test {

// Polls condition every 20 ms until it holds or the time is up (a guard
// against hangs, not a timing check). Returns the last result.
bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// A child process started from a program and its arguments, with its
// standard input on /dev/null and its standard output and error in files.
// The environment is the test's own, with every entry of extraEnvironment
// ("NAME=value") replacing or adding its variable. The child is killed when
// the test process dies, so a crashed or timed-out test leaves nothing
// running; the destructor ends a child that still runs (SIGTERM, then SIGKILL).
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> args; // args[0]: a path, or a name looked up in PATH
        std::vector<std::string> extraEnvironment;
        juce::File outputFile; // standard output; /dev/null when empty
        juce::File errorFile;  // standard error; /dev/null when empty
        // A descriptor of the test process handed to the child under another
        // number: {child's number, test's descriptor}.
        std::optional<std::pair<int, int>> passDescriptor;
    };

    explicit ChildProcess(const Options& options);
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                 const juce::File& outputFile, const juce::File& errorFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    pid_t processId() const { return pid; }
    bool isRunning();
    bool waitForExit(std::chrono::milliseconds timeout);

    // SIGTERM, then SIGKILL after `grace`; waits for the end.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // The exit code, or -1 while running or when the process did not exit
    // normally (a signal ended it).
    int exitCode() const;
    // The signal that ended the process, or 0.
    int terminatingSignal() const;

private:
    pid_t pid = -1;
    std::optional<int> exitStatus;
};

} // namespace nelvaro::test
