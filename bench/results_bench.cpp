// The road to the results screen and what it costs the message thread:
// - drop to results of a 10-minute stereo file (analysis with the embedded
//   network, the load into the engine, the results screen and its first
//   paint), as a real-time factor;
// - the longest time the message thread keeps the window waiting from open
//   to results, with the message loop running as in the application, for
//   10 and 60 minutes of stereo (longest_stall_ms, open_to_results_s), and
//   while "Save original" copies an hour of stereo;
// - how long the completion callback blocks the message thread for a
//   result that carries no prepared audio (the engine then reads the working
//   copy itself), as the time;
// - the waveform's peaks of a one-hour stereo file, as a real-time factor.
#include "app/components/waveform_display.h"
#include "app/main_component.h"
#include "pipeline/files/wav_file_writer.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cmath>
#include <random>
#include <thread>

// The main component's private flow, reached as its tests reach it.
struct MainComponentTestAccess
{
    static MainComponent::AppState state(MainComponent& m) { return m.currentState; }
    static void onFileDrop(MainComponent& m, const juce::File& f) { m.onFileDrop(f); }
    static void onAnalysisComplete(MainComponent& m, const nelvaro::ProcessResult& r) { m.onAnalysisComplete(r); }
    static void onOpenNewFile(MainComponent& m) { m.onOpenNewFile(); }
    static ResultsComponent* resultsScreen(MainComponent& m) { return m.resultsScreen.get(); }
};

struct ResultsComponentTestAccess
{
    static bool saving(ResultsComponent& r) { return r.saveOverlay.isVisible(); }
};

namespace {
using Access = MainComponentTestAccess;
constexpr int rate = 44100;

// Files made once per run in a temporary folder, deleted at exit.
struct BenchFolder
{
    BenchFolder() { dir.createDirectory(); }
    ~BenchFolder() { dir.deleteRecursively(); }

    const juce::File dir = nelvaro::test::makeUniqueTempFolder("nelvaro_results_bench");
};

const juce::File& benchFolder()
{
    static BenchFolder folder;
    return folder.dir;
}

// A noisy stereo tone of the given length as a 16-bit WAV, written once.
juce::File stereoFile(const juce::String& name, int seconds)
{
    const auto file = benchFolder().getChildFile(name);

    if (file.existsAsFile())
        return file;

    nelvaro::WavFileWriter writer(file.getFullPathName().toStdString(), 2, rate);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> block(2 * rate);

    for (int second = 0; second < seconds; ++second)
    {
        for (int i = 0; i < rate; ++i)
        {
            const float tone = 0.2f * std::sin(6.2831853f * 440.0f * (float)(second * rate + i) / (float)rate);
            block[(size_t)(2 * i)] = tone + noise(random);
            block[(size_t)(2 * i + 1)] = 0.5f * tone + noise(random);
        }

        writer.writeInterleaved(block.data(), rate);
    }

    return file;
}

bool pumpUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);

    while (!condition() && std::chrono::steady_clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);

    return condition();
}

void BM_DropToResults10MinStereo(benchmark::State& state)
{
    const auto input = stereoFile("ten minutes.wav", 600);
    const auto temp = benchFolder().getChildFile("tmp");
    temp.createDirectory();
    ::setenv("TMPDIR", temp.getFullPathName().toRawUTF8(), 1);

    for (auto _ : state)
    {
        auto main = std::make_unique<MainComponent>();
        Access::onFileDrop(*main, input);

        if (!pumpUntil([&] { return Access::state(*main) != MainComponent::AppState::processing; })
            || Access::state(*main) != MainComponent::AppState::results)
        {
            state.SkipWithError("the file did not reach the results screen");
            break;
        }

        juce::Image image(juce::Image::RGB, main->getWidth(), main->getHeight(), false);
        {
            juce::Graphics g(image);
            main->paintEntireComponent(g, true);
        }
        benchmark::DoNotOptimize(image.getPixelAt(10, 10));

        state.PauseTiming(); // the component goes, with its working copy
        main.reset();
        state.ResumeTiming();
    }

    state.counters["realtime_x"] = benchmark::Counter(600.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DropToResults10MinStereo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How long the message thread leaves the window waiting: a thread of its own
// posts one message at a time, stamped when posted, and the next one a
// millisecond after the message thread has run it. The longest wait from
// posting to running is the longest stall.
class StallProbe
{
public:
    StallProbe() : poster([this] { run(); }) {}
    ~StallProbe()
    {
        stopping = true;
        poster.join();
    }

    double longestMs() const { return state->longestMs.load(); }

private:
    struct State
    {
        std::atomic<double> longestMs{0.0};
        std::atomic<bool> waiting{false};
    };

    void run()
    {
        while (!stopping)
        {
            if (!state->waiting.exchange(true))
            {
                juce::MessageManager::callAsync([s = state, posted = Clock::now()] {
                    s->longestMs.store(std::max(s->longestMs.load(), millisecondsSince(posted)));
                    s->waiting = false;
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    std::atomic<bool> stopping{false};
    std::thread poster;
};

// Paints the component into an image every 16 ms on the message thread, as
// the window would be painted while its screens animate.
class FramePainter : private juce::Timer
{
public:
    explicit FramePainter(juce::Component& c)
        : component(c),
          frame(juce::Image::RGB, c.getWidth(), c.getHeight(), false)
    {
        startTimer(16);
    }
    ~FramePainter() override { stopTimer(); }

private:
    void timerCallback() override
    {
        juce::Graphics g(frame);
        component.paintEntireComponent(g, true);
    }

    juce::Component& component;
    juce::Image frame;
};

void pumpFor(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
}

// The real flow from opening a file to the results screen, with the message
// loop running and the window painted: the longest stall of the message
// thread over the whole road and the 300 ms after the switch, and the time
// from open to results. Also how long "Open new file" then takes (it
// releases the engine's audio and deletes the working copy).
void BM_OpenToResultsStall(benchmark::State& state)
{
    const int minutes = static_cast<int>(state.range(0));
    const auto input = stereoFile(juce::String(minutes) + " minutes.wav", minutes * 60);
    const auto temp = benchFolder().getChildFile("tmp");
    temp.createDirectory();
    ::setenv("TMPDIR", temp.getFullPathName().toRawUTF8(), 1);

    double longestStall = 0.0, openToResults = 0.0, openNewFile = 0.0;
    for (auto _ : state)
    {
        auto main = std::make_unique<MainComponent>();
        {
            FramePainter painter(*main);
            // The window has been on the screen before a file is opened: its
            // first frames (the drop zone's picture stretched to the window,
            // once per size) are not part of the road.
            pumpFor(std::chrono::milliseconds(100));
            StallProbe probe;
            pumpFor(std::chrono::milliseconds(100));

            const auto start = Clock::now();
            Access::onFileDrop(*main, input);
            if (!pumpUntil([&] { return Access::state(*main) != MainComponent::AppState::processing; })
                || Access::state(*main) != MainComponent::AppState::results)
            {
                state.SkipWithError("the file did not reach the results screen");
                break;
            }
            openToResults = std::max(openToResults, millisecondsSince(start) / 1000.0);
            pumpFor(std::chrono::milliseconds(300));
            longestStall = std::max(longestStall, probe.longestMs());
        }

        const auto start = Clock::now();
        Access::onOpenNewFile(*main);
        openNewFile = std::max(openNewFile, millisecondsSince(start));
        main.reset();
    }

    state.counters["longest_stall_ms"] = longestStall;
    state.counters["open_to_results_s"] = openToResults;
    state.counters["open_new_file_ms"] = openNewFile;
}
BENCHMARK(BM_OpenToResultsStall)
    ->ArgName("minutes")
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A result as the analysis would deliver it for a working copy: one default
// parameter set per block of 262,144 frames.
nelvaro::ProcessResult resultFor(const juce::File& workingCopy, int seconds)
{
    nelvaro::ProcessResult result;
    result.wavPath = workingCopy.getFullPathName().toStdString();
    result.numChannels = 2;
    result.sampleRate = rate;
    result.numSamples = seconds * rate;

    for (std::int64_t start = 0; start < result.numSamples; start += 262144)
        result.timeline[start] = nelvaro::ParameterSet{};

    return result;
}

// The time the completion callback keeps the message thread: the engine
// reads the whole working copy, the results screen is made and the waveform
// thread started.
void completionCallback(benchmark::State& state, const juce::String& name, int seconds)
{
    const auto result = resultFor(stereoFile(name, seconds), seconds);

    for (auto _ : state)
    {
        MainComponent main;
        const auto start = std::chrono::steady_clock::now();
        Access::onAnalysisComplete(main, result);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        if (Access::state(main) != MainComponent::AppState::results)
        {
            state.SkipWithError("the result did not load");
            break;
        }
    }
}

void BM_CompletionCallbackBlocks10MinStereo(benchmark::State& s)
{
    completionCallback(s, "ten minutes.wav", 600);
}
void BM_CompletionCallbackBlocksOneHourStereo(benchmark::State& s)
{
    completionCallback(s, "one hour.wav", 3600);
}
BENCHMARK(BM_CompletionCallbackBlocks10MinStereo)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CompletionCallbackBlocksOneHourStereo)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// "Save original" of an hour of stereo on the results screen, with the
// message loop running and the window painted: the longest stall of the
// message thread from the click until the overlay has gone, and the time of
// the copy.
void BM_SaveOriginalStall(benchmark::State& state)
{
    const auto result = resultFor(stereoFile("one hour.wav", 3600), 3600);
    const auto target = benchFolder().getChildFile("saved original.wav");
    MainComponent main;
    Access::onAnalysisComplete(main, result);
    auto* screen = Access::resultsScreen(main);
    if (screen == nullptr)
    {
        state.SkipWithError("the result did not load");
        return;
    }

    double longestStall = 0.0, saveSeconds = 0.0;
    for (auto _ : state)
    {
        FramePainter painter(main);
        StallProbe probe;
        pumpFor(std::chrono::milliseconds(100));

        const auto start = Clock::now();
        screen->saveTo(target, 0.0f, true);
        pumpUntil([&] { return !ResultsComponentTestAccess::saving(*screen); });
        saveSeconds = std::max(saveSeconds, millisecondsSince(start) / 1000.0);
        pumpFor(std::chrono::milliseconds(100));
        longestStall = std::max(longestStall, probe.longestMs());

        if (!target.hasIdenticalContentTo(juce::File(juce::String(result.wavPath))))
        {
            state.SkipWithError("the copy differs from the working copy");
            break;
        }
        target.deleteFile();
    }

    state.counters["longest_stall_ms"] = longestStall;
    state.counters["save_s"] = saveSeconds;
}
BENCHMARK(BM_SaveOriginalStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The waveform thread's scan of one hour of stereo audio into 400 peaks.
void BM_WaveformPeaksOneHourStereo(benchmark::State& state)
{
    juce::AudioBuffer<float> audio(2, 3600 * rate);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < audio.getNumSamples(); i += 97)
            audio.setSample(c, i, value(random));

    for (auto _ : state)
    {
        std::vector<float> peaks(400, 0.0f);
        std::atomic<int> ready{0};
        std::atomic<bool> cancel{false};
        PeakComputeThread thread(&audio, &peaks, &ready, &cancel, 400);
        thread.startThread();
        thread.waitForThreadToExit(-1);
        benchmark::DoNotOptimize(peaks.data());

        if (ready.load() != 400)
            state.SkipWithError("the peaks are incomplete");
    }

    state.counters["realtime_x"] = benchmark::Counter(3600.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveformPeaksOneHourStereo)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
