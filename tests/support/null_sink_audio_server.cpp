#include "support/null_sink_audio_server.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace nelvaro::test {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> withEntries(const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

} // namespace

NullSinkAudioServer::NullSinkAudioServer(const juce::File& privateFolder)
    : folder(privateFolder),
      runtimeFolder(privateFolder.getChildFile("run")),
      homeFolder(privateFolder.getChildFile("home")),
      logFile(privateFolder.getChildFile("pulseaudio.log"))
{
    if (!runtimeFolder.createDirectory() || !homeFolder.createDirectory())
        return;
    ::chmod(runtimeFolder.getFullPathName().toRawUTF8(), 0700);

    const std::vector<std::string> args{
        "pulseaudio",
        "--daemonize=no",
        "--system=no",
        "-n", // no default script: only the modules below
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--log-target=stderr",
        "--load=module-null-sink sink_name=" + std::string(sinkName) + " rate=44100 channels=2",
        "--load=module-native-protocol-unix auth-anonymous=1", // the socket's folder is private
    };

    // Everything the child needs is built before fork: after it, only calls
    // that are safe in a child of a threaded process.
    auto daemonEntries = clientEnvironment();
    daemonEntries.push_back("HOME=" + homeFolder.getFullPathName().toStdString());
    daemonEntries.push_back("XDG_CONFIG_HOME=" + homeFolder.getChildFile("config").getFullPathName().toStdString());
    const auto env = withEntries(daemonEntries);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string logPath = logFile.getFullPathName().toStdString();
    const pid_t parent = ::getpid();

    pid = ::fork();
    if (pid == 0)
    {
        // The daemon ends with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && alive() && !accepts())
        std::this_thread::sleep_for(20ms);
}

NullSinkAudioServer::~NullSinkAudioServer()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i)
    {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool NullSinkAudioServer::isRunning()
{
    return alive() && accepts();
}

bool NullSinkAudioServer::alive()
{
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid)
        pid = -1;
    return pid > 0;
}

// True once the daemon's socket takes connections.
bool NullSinkAudioServer::accepts() const
{
    const std::string path = runtimeFolder.getChildFile("pulse").getChildFile("native").getFullPathName().toStdString();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(s);
    return connected;
}

std::vector<std::string> NullSinkAudioServer::clientEnvironment() const
{
    const auto run = runtimeFolder.getFullPathName().toStdString();
    return {
        "XDG_RUNTIME_DIR=" + run,
        "PULSE_RUNTIME_PATH=" + run + "/pulse",
        "PULSE_SERVER=unix:" + run + "/pulse/native",
        "PULSE_SINK=" + std::string(sinkName),
    };
}

void NullSinkAudioServer::useInThisProcess() const
{
    for (const auto& entry : clientEnvironment())
    {
        const auto at = entry.find('=');
        ::setenv(entry.substr(0, at).c_str(), entry.substr(at + 1).c_str(), 1);
    }
}

juce::String NullSinkAudioServer::log() const
{
    return logFile.loadFileAsString();
}

} // namespace nelvaro::test
