/*
 * Starts a PulseAudio daemon as a child process, with its runtime folder, home and log inside a
 * folder the caller gives, then probes its unix socket until the socket connects or the daemon
 * exits. clientEnvironment() alone fixes the socket path and the sink name. The daemon's own
 * environment and useInThisProcess() are both built from it, and accepts() probes the same
 * "pulse/native" path.
 */
#include "support/null_sink_audio_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace nelvaro::test {

using namespace std::chrono_literals;

NullSinkAudioServer::NullSinkAudioServer(const juce::File& privateFolder)
    : runtimeFolder(privateFolder.getChildFile("run")),
      homeFolder(privateFolder.getChildFile("home")),
      logFile(privateFolder.getChildFile("pulseaudio.log"))
{
    // When either folder cannot be created, daemon stays null, so isRunning() reports false.
    if (!runtimeFolder.createDirectory() || !homeFolder.createDirectory())
        return;
    ::chmod(runtimeFolder.getFullPathName().toRawUTF8(), 0700);

    // The daemon gets the client entries too, so it puts its socket at the path that clients and
    // accepts() look for.
    auto environment = clientEnvironment();
    environment.push_back("HOME=" + homeFolder.getFullPathName().toStdString());
    environment.push_back("XDG_CONFIG_HOME=" + homeFolder.getChildFile("config").getFullPathName().toStdString());
    // No session bus: the daemon would otherwise try to start one.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");

    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--system=no",
            "-n", // no default script: only the modules below
            "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
            "--load=module-null-sink sink_name=" + std::string(sinkName) + " rate=44100 channels=2",
            "--load=module-native-protocol-unix auth-anonymous=1", // the socket's folder is private
        },
        environment, logFile.getSiblingFile("pulseaudio.out"), logFile);

    // This wait ends early if the daemon exits. Its result is not kept; isRunning() checks again.
    waitUntil(30s, [this] { return !daemon->isRunning() || accepts(); });
}

NullSinkAudioServer::~NullSinkAudioServer() = default;

bool NullSinkAudioServer::isRunning()
{
    return daemon != nullptr && daemon->isRunning() && accepts();
}

// True once the daemon's socket takes connections.
bool NullSinkAudioServer::accepts() const
{
    const std::string path = runtimeFolder.getChildFile("pulse").getChildFile("native").getFullPathName().toStdString();
    sockaddr_un address{};
    // sun_path holds 108 bytes on Linux, so a path of 108 characters or more would lose its
    // terminating zero.
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // Connecting and closing at once is the whole probe; nothing is sent.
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
        // Every entry holds '=' and the split is at the first one, so a value may itself contain
        // '='.
        const auto at = entry.find('=');
        ::setenv(entry.substr(0, at).c_str(), entry.substr(at + 1).c_str(), 1);
    }
}

juce::String NullSinkAudioServer::log() const
{
    return logFile.loadFileAsString();
}

} // namespace nelvaro::test
