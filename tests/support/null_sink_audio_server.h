#pragma once

#include "support/child_process.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace nelvaro::test {

// A private PulseAudio daemon whose default output is a null sink: a real
// audio device, paced in real time, without a sound card. The daemon runs as
// a child of the test with its runtime folder, home and configuration inside
// the given folder, so any number of tests (and other people's tests) can run
// one at the same time. A client finds it through the environment entries of
// clientEnvironment(): JUCE's ALSA device reaches it through the ALSA
// PulseAudio plug-in, which takes the default device over while a server is
// reachable. The daemon ends with this object, or with the test process.
class NullSinkAudioServer
{
public:
    // Starts the daemon and waits until it accepts clients; isRunning() says
    // whether that worked and log() holds the daemon's own messages.
    explicit NullSinkAudioServer(const juce::File& privateFolder);
    ~NullSinkAudioServer();

    NullSinkAudioServer(const NullSinkAudioServer&) = delete;
    NullSinkAudioServer& operator=(const NullSinkAudioServer&) = delete;

    bool isRunning();

    // "NAME=value" entries that point a client at this daemon.
    std::vector<std::string> clientEnvironment() const;

    // Puts clientEnvironment() into this process's environment, for tests that
    // open the audio device in process (before the first device is opened).
    void useInThisProcess() const;

    juce::String log() const;

    static constexpr const char* sinkName = "nelvaro_null_sink";

private:
    bool accepts() const;

    juce::File runtimeFolder, homeFolder, logFile;
    std::unique_ptr<ChildProcess> daemon;
};

} // namespace nelvaro::test
