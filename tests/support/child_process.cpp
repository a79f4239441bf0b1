/*
 * Starts a program as a child process with fork and execve, then tracks it by polling waitpid
 * until the child is reaped. The constructor does all the allocation and string work in the
 * parent: the PATH lookup, the merged environment, the argv and envp arrays and the output paths.
 * The child branch then only opens files, moves descriptors and execs, and any failure there ends
 * it with status 127. pid stays -1 when nothing was started, and exitStatus is filled once, by the
 * first isRunning call that reaps the child; waitForExit, terminate, exitCode and
 * terminatingSignal all build on that.
 */
#include "support/child_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nelvaro::test {

using namespace std::chrono_literals;

bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts; a zero timeout makes this the only check.
    return condition();
}

namespace {

std::string variableName(const std::string& entry)
{
    // An entry without '=' yields itself whole, since find returns npos and substr then takes the
    // entire string.
    return entry.substr(0, entry.find('='));
}

// The program's path: as given when it holds a slash, else the first
// executable of that name in PATH. Empty when there is none.
std::string resolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets a trailing colon produce one last empty folder, which is tried as the current
    // directory: for "/bin:" the candidates are "/bin/name" and then "./name".
    while (start <= folders.size())
    {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string fileOrNull(const juce::File& file)
{
    return file == juce::File() ? std::string("/dev/null") : file.getFullPathName().toStdString();
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                           const juce::File& outputFile, const juce::File& errorFile)
    : ChildProcess(Options{args, extraEnvironment, outputFile, errorFile, std::nullopt})
{
}

ChildProcess::ChildProcess(const Options& options)
{
    if (options.args.empty())
        return;
    const std::string program = resolveProgram(options.args.front());
    if (program.empty())
        return;

    // Everything the child needs is prepared before the fork: between fork and
    // exec only async-signal-safe calls run.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : options.extraEnvironment)
            replaced = replaced || variableName(extra) == variableName(entry);
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());

    // These pointers point into options.args and env, which stay alive until the constructor
    // returns and so across the fork.
    std::vector<char*> argv, envp;
    for (const auto& a : options.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const std::string outPath = fileOrNull(options.outputFile);
    const std::string errPath = fileOrNull(options.errorFile);
    const int passTo = options.passDescriptor ? options.passDescriptor->first : -1;
    const int passFrom = options.passDescriptor ? options.passDescriptor->second : -1;
    const pid_t parent = ::getpid();

    pid = ::fork();
    if (pid == 0)
    {
        // The child dies with the test process (with the thread that forked
        // it, which is the test's main thread).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever arrive, so the
        // child leaves at once.
        if (::getppid() != parent)
            ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);

        if (passFrom >= 0)
        {
            // When the numbers match, fcntl clears close-on-exec on the existing descriptor;
            // otherwise dup2 makes a copy at passTo, and that copy does not have the flag.
            if (passFrom == passTo)
                ::fcntl(passTo, F_SETFD, 0); // keep it open across exec
            else if (::dup2(passFrom, passTo) < 0)
                ::_exit(127);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Any failed open or dup2 ends the child with 127, which exitCode then reports like a
        // failed exec.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        // Every other descriptor of the test process stays behind.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != passTo)
                ::close(fd);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    terminate();
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    if (!isRunning())
        return;
    ::kill(pid, SIGTERM);
    // Only when the grace period passes without an exit is SIGKILL sent, followed by a wait of up
    // to 10 s for the reap.
    if (!waitForExit(grace))
    {
        ::kill(pid, SIGKILL);
        waitForExit(10s);
    }
}

bool ChildProcess::isRunning()
{
    // A stored status means the child was already reaped and must not be waited on again; pid <= 0
    // means no child exists.
    if (pid <= 0 || exitStatus)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
    {
        exitStatus = status;
        return false;
    }
    return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return waitUntil(timeout, [this] { return !isRunning(); });
}

int ChildProcess::exitCode() const
{
    // Decodes the raw waitpid status; a child killed by a signal gives -1 here and its number in
    // terminatingSignal.
    return (exitStatus && WIFEXITED(*exitStatus)) ? WEXITSTATUS(*exitStatus) : -1;
}

int ChildProcess::terminatingSignal() const
{
    return (exitStatus && WIFSIGNALED(*exitStatus)) ? WTERMSIG(*exitStatus) : 0;
}

} // namespace nelvaro::test
