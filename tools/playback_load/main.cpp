// nelvaro_playback_load: does playback hold while the machine is busy?
//
// Usage: nelvaro_playback_load [--hogs N] [--seconds S] [--buffer FRAMES] [--rate HZ] [--keep FOLDER]
//   Starts a private PulseAudio daemon with a null sink (as the tests do),
//   N CPU-bound processes at nice 0 (default 8), and a recorder (parec) on
//   the sink's monitor; then plays S seconds (default 60) of a generated
//   stereo working copy at HZ (default 44,100; up to 768,000) through the
//   results screen's own playback chain (engine, resampler to the device's
//   44.1 kHz, player, the default ALSA device that reaches the daemon,
//   opened as the application opens it; --buffer sets another block size;
//   the audio threads raised as the results screen raises them)
//   with the processed sound selected, under a set that leaves the sound
//   unchanged, so that the recording holds no silence of its own.
//
//   Printed: the gaps in the recording (runs of digital silence inside the
//   played stretch: what the listener hears as drop-outs) and the audio
//   callbacks (how many, the block, the longest interval between two, and
//   the late ones: more than one and a half blocks after the previous one).
//   The recording and the working copy stay in FOLDER with --keep.
// Exit code 0 when the measurement ran (whatever it found).
#include "app/components/results_component.h"
#include "app/main_component.h"
#include "core/controller.h"
#include "platform/audio_thread_priority.h"
#include "pipeline/files/wav_file_writer.h"
#include "pipeline/files/working_copy.h"
#include "support/child_process.h"
#include "support/null_sink_audio_server.h"
#include "support/temp_folder.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The rate of the sink and of the recording.
constexpr int rate = 44100;

// Notes when every audio callback starts, into memory reserved beforehand:
// the audio thread neither allocates nor locks here. It adds silence.
class CallbackClock final : public juce::AudioIODeviceCallback
{
public:
    explicit CallbackClock(std::size_t capacity) : starts(capacity) {}

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        const auto i = count.load(std::memory_order_relaxed);
        if (i < starts.size())
        {
            starts[i] = Clock::now();
            count.store(i + 1, std::memory_order_release);
        }
        blockSize.store(numSamples, std::memory_order_relaxed);
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                std::fill(outputs[c], outputs[c] + numSamples, 0.0f);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::vector<Clock::time_point> starts;
    std::atomic<std::size_t> count{0};
    std::atomic<int> blockSize{0};
};

void pumpFor(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
}

std::string firstLineOf(const std::string& command)
{
    std::string line;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, p) != nullptr)
            line = buffer;
        ::pclose(p);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

// A stereo 440 Hz tone with noise that never rests at zero, at workingRate.
nelvaro::ProcessResult writeWorkingCopy(const juce::File& file, int seconds, int workingRate)
{
    nelvaro::ProcessResult result;
    result.wavPath = file.getFullPathName().toStdString();
    result.numChannels = 2;
    result.sampleRate = workingRate;
    result.numSamples = seconds * workingRate;
    // Every band far above its threshold: the engine only delays the sound.
    nelvaro::ParameterSet unchanged = nelvaro::default_parameter_set();
    unchanged.noise_profile_db.fill(-300.0f);
    result.timeline[0] = unchanged;

    nelvaro::WavFileWriter writer(result.wavPath, 2, workingRate);
    std::vector<float> second(2 * static_cast<std::size_t>(workingRate));
    juce::Random random(9);
    const double step = 0.0627 * rate / workingRate;
    for (int s = 0; s < seconds; ++s)
    {
        for (int i = 0; i < workingRate; ++i)
        {
            const double frame = static_cast<double>(s) * workingRate + i;
            const float tone = 0.3f * static_cast<float>(std::sin(step * frame));
            second[static_cast<std::size_t>(2 * i)] = tone + 0.05f + 0.02f * random.nextFloat();
            second[static_cast<std::size_t>(2 * i + 1)] = 0.5f * tone - 0.05f - 0.02f * random.nextFloat();
        }
        writer.writeInterleaved(second.data(), workingRate);
    }
    return result;
}

struct Gaps
{
    double playedSeconds = 0.0;
    int count = 0; // gaps of at least 1 ms
    int over10ms = 0;
    double longestMs = 0.0;
    double totalMs = 0.0;
};

// Runs of digital silence (both channels exactly 0) of at least 1 ms between
// the first and the last sound of a raw 16-bit stereo recording.
Gaps findGaps(const juce::File& recording)
{
    juce::MemoryBlock data;
    recording.loadFileAsData(data);
    const auto* samples = static_cast<const std::int16_t*>(data.getData());
    const std::size_t frames = data.getSize() / 4;
    const auto silent = [&](std::size_t f) { return samples[2 * f] == 0 && samples[2 * f + 1] == 0; };
    std::size_t first = 0, last = frames;
    while (first < frames && silent(first))
        ++first;
    while (last > first && silent(last - 1))
        --last;

    Gaps gaps;
    gaps.playedSeconds = static_cast<double>(last - first) / rate;
    for (std::size_t f = first; f < last;)
    {
        if (!silent(f))
        {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < last && silent(end))
            ++end;
        const double ms = 1000.0 * static_cast<double>(end - f) / rate;
        if (ms >= 1.0)
        {
            ++gaps.count;
            gaps.over10ms += ms > 10.0 ? 1 : 0;
            gaps.longestMs = std::max(gaps.longestMs, ms);
            gaps.totalMs += ms;
        }
        f = end;
    }
    return gaps;
}

} // namespace

int main(int argc, char** argv)
{
    int hogs = 8, seconds = 60, bufferFrames = 0, workingRate = rate;
    bool usable = true;
    juce::File keep;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--hogs")
            hogs = std::atoi(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--buffer")
            bufferFrames = std::atoi(argv[i + 1]);
        else if (option == "--rate")
            workingRate = std::atoi(argv[i + 1]);
        else if (option == "--keep")
            keep = juce::File::getCurrentWorkingDirectory().getChildFile(argv[i + 1]);
        else
            usable = false;
    }
    // The working copy: seconds + 5 at workingRate, at most 2^31 - 1 frames.
    if (!usable || workingRate < nelvaro::minSourceSampleRate || workingRate > nelvaro::maxSourceSampleRate
        || (static_cast<std::int64_t>(seconds) + 5) * workingRate > nelvaro::maxWorkingCopyFrames)
    {
        std::fprintf(stderr, "usage: nelvaro_playback_load [--hogs N] [--seconds S] [--buffer FRAMES] [--rate HZ] "
                             "[--keep FOLDER]\n");
        return 1;
    }

    // Off screen: the results screen is never shown on a display.
    ::setenv("DISPLAY", ":nelvaro-no-display", 1);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    nelvaro::test::TempFolder folder("nelvaro_playback_load");

    nelvaro::test::NullSinkAudioServer server(folder.file("pulse"));
    if (!server.isRunning())
    {
        std::fprintf(stderr, "the PulseAudio daemon did not start:\n%s\n", server.log().toRawUTF8());
        return 1;
    }
    server.useInThisProcess();

    const auto result = writeWorkingCopy(folder.file("working.wav"), seconds + 5, workingRate);
    nelvaro::RealtimeNelvaro engine;
    engine.loadResult(result);

    // The application's device and playback chain.
    juce::AudioDeviceManager deviceManager;
    auto setup = MainComponent::preferredAudioSetup();
    if (bufferFrames > 0)
        setup.bufferSize = bufferFrames;
    deviceManager.initialise(0, 2, nullptr, true, {}, &setup);
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        std::fprintf(stderr, "no audio device\n");
        return 1;
    }
    juce::AudioSourcePlayer player;
    ResultsComponent screen(engine, player, deviceManager);
    screen.setSize(1055, 770);
    screen.showResult(result);
    CallbackClock callbacks(static_cast<std::size_t>(seconds + 10) * rate / 32);
    pumpFor(std::chrono::milliseconds(2500)); // the null sink's first stall after opening
    std::vector<std::unique_ptr<nelvaro::test::ChildProcess>> busy;
    for (int i = 0; i < hogs; ++i)
        busy.push_back(
            std::make_unique<nelvaro::test::ChildProcess>(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                                                          std::vector<std::string>{}, juce::File(), juce::File()));
    const auto recording = folder.file("monitor.raw");
    auto recorder = std::make_unique<nelvaro::test::ChildProcess>(
        std::vector<std::string>{"parec", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                                 "--device=" + std::string(nelvaro::test::NullSinkAudioServer::sinkName) + ".monitor"},
        server.clientEnvironment(), recording, folder.file("parec.err"));
    pumpFor(std::chrono::milliseconds(1000));

    const std::string load = firstLineOf("cat /proc/loadavg");
    deviceManager.addAudioCallback(&callbacks);
    screen.togglePlayback();
    pumpFor(std::chrono::seconds(seconds));
    screen.togglePlayback();
    deviceManager.removeAudioCallback(&callbacks);
    pumpFor(std::chrono::milliseconds(1000));
    const std::string loadAfter = firstLineOf("cat /proc/loadavg");
    recorder->terminate();
    busy.clear();

    const Gaps gaps = findGaps(recording);
    const std::size_t n = callbacks.count.load(std::memory_order_acquire);
    const int block = callbacks.blockSize.load();
    const double blockMs = block > 0 ? 1000.0 * block / device->getCurrentSampleRate() : 0.0;
    double longestIntervalMs = 0.0;
    int late = 0;
    for (std::size_t i = 1; i < n; ++i)
    {
        const double ms =
            std::chrono::duration<double, std::milli>(callbacks.starts[i] - callbacks.starts[i - 1]).count();
        longestIntervalMs = std::max(longestIntervalMs, ms);
        late += ms > 1.5 * blockMs ? 1 : 0;
    }

    std::printf("cpu: %s\n", firstLineOf("lscpu | sed -n 's/^Model name: *//p'").c_str());
    std::printf("load (1, 5, 15 min, runnable/threads): %s at the start, %s at the end; %d busy processes\n",
                load.c_str(), loadAfter.c_str(), hogs);
    std::printf("device: %s, %.0f Hz, block %d frames (%.1f ms), output latency %d frames\n",
                device->getName().toRawUTF8(), device->getCurrentSampleRate(), block, blockMs,
                device->getOutputLatencyInSamples());
    std::printf("played %.2f s of %d s: %d gaps of 1 ms or more, %d over 10 ms, longest %.1f ms, %.1f ms in all\n",
                gaps.playedSeconds, seconds, gaps.count, gaps.over10ms, gaps.longestMs, gaps.totalMs);
    std::printf("audio callbacks: %zu, longest interval %.1f ms, %d late (over %.1f ms)\n", n, longestIntervalMs, late,
                1.5 * blockMs);
    std::printf("audio threads raised: %d\n", raiseAudioThreadPriority());

    if (keep != juce::File())
    {
        keep.createDirectory();
        recording.copyFileTo(keep.getChildFile("monitor.raw"));
    }
    return 0;
}
