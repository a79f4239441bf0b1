// Analysis pipeline: decoding, loudness and block analysis of a 10-minute
// stereo file, and the decoding into the working copy alone, as real-time
// factors (seconds of audio per second of work).
#include "core/controller.h"
#include "pipeline/analysis/analysis_resampler.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/files/working_copy.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace {

// Length of every generated file; realtime_x counts this many seconds of audio per iteration.
constexpr double fileSeconds = 600.0;

// Test files made once per run in a temporary folder: a noisy stereo tone.
class BenchFiles
{
public:
    // Runs at exit through the static in benchFiles, removing the folder and every file in it.
    ~BenchFiles() { dir.deleteRecursively(); }

    std::string get(int rate, const juce::String& ext)
    {
        // Cache key is the rate followed by the extension, for example "44100.wav". A cached path
        // is returned without checking that the file still exists.
        const auto key = juce::String(rate) + ext;
        auto it = files.find(key);
        if (it != files.end())
            return it->second;
        const juce::File f = dir.getChildFile("bench_" + juce::String(rate) + ext);
        // The folder is created here, when the first file is written.
        dir.createDirectory();
        std::unique_ptr<juce::AudioFormat> format;
        // Any extension other than ".flac" produces a WAV file, while the file name keeps the
        // extension that was given.
        if (ext == ".flac")
            format = std::make_unique<juce::FlacAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();
        auto stream = f.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w(
            format->createWriterFor(stream.get(), rate, 2, 16, juce::StringPairArray(), 0));
        // Once JUCE has created the writer, the writer owns the stream, so the unique_ptr gives it
        // up to avoid deleting it twice.
        stream.release();
        // Fixed seeds make each file identical from run to run.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        juce::AudioBuffer<float> block(2, 65536);
        const auto total = static_cast<std::int64_t>(fileSeconds * rate);
        // Written in chunks of 65,536 frames. At 44,100 Hz, 26,460,000 frames make 403 full chunks
        // and a last chunk of 48,992 frames.
        for (std::int64_t pos = 0; pos < total; pos += 65536)
        {
            const int n = static_cast<int>(std::min<std::int64_t>(65536, total - pos));
            for (int i = 0; i < n; ++i)
            {
                // Time comes from the absolute frame position, so the 440 Hz tone stays continuous
                // across chunk boundaries. The right channel carries the tone at half amplitude.
                const double t = static_cast<double>(pos + i) / rate;
                const float tone = 0.2f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * t));
                block.setSample(0, i, tone + noise(rng));
                block.setSample(1, i, 0.5f * tone + noise(rng));
            }
            w->writeFromAudioSampleBuffer(block, 0, n);
        }
        // Destroying the writer finishes the file before its path is cached and returned.
        w.reset();
        return files[key] = f.getFullPathName().toStdString();
    }

    juce::File dir = nelvaro::test::makeUniqueTempFolder("nelvaro_bench");
    std::map<juce::String, std::string> files;
};

BenchFiles& benchFiles()
{
    // One shared instance per run, so each file is written once. That happens in whichever
    // benchmark asks for it first, before that benchmark's timed loop.
    static BenchFiles f;
    return f;
}

void runAnalysis(benchmark::State& state, int rate, const char* ext, bool network)
{
    // Probes make_controller(). If it yields a DefaultController, the network runs cannot measure
    // the network, so they are skipped. The probe controller is destroyed right away.
    if (network && dynamic_cast<nelvaro::DefaultController*>(nelvaro::make_controller().get()) != nullptr)
    {
        state.SkipWithError("no embedded network in this build (the default controller would run)");
        return;
    }
    const std::string input = benchFiles().get(rate, ext);
    const juce::File out = benchFiles().dir.getChildFile("out");
    for (auto _ : state)
    {
        std::optional<nelvaro::ProcessResult> result;
        std::optional<std::string> error;
        // A fresh processor on each iteration. Its callbacks write into the locals above, and the
        // message loop is pumped in 2 ms slices until one of them has fired.
        nelvaro::NelvaroProcessor p;
        p.inputPath = input;
        p.outputDir = out.getFullPathName().toStdString();
        p.onComplete = [&](const nelvaro::ProcessResult& r) { result = r; };
        p.onError = [&](const std::string& e) { error = e; };
        // Without the network, the default controller is injected through the factory. Otherwise
        // the processor's own factory is left in place.
        if (!network)
            p.controllerFactory = [] { return nelvaro::make_default_controller(); };
        p.startThread();
        while (!result && !error)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        // An error is reported, and the remaining iterations are abandoned.
        if (error)
        {
            state.SkipWithError(error->c_str());
            break;
        }
    }
    // 600 s of audio per iteration divided by real time. For example, two iterations taking 20 s
    // in all give 60.
    state.counters["realtime_x"] =
        benchmark::Counter(fileSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Analysis44kWavDefault(benchmark::State& s) { runAnalysis(s, 44100, ".wav", false); }
void BM_Analysis48kWavDefault(benchmark::State& s) { runAnalysis(s, 48000, ".wav", false); }
void BM_Analysis44kFlacDefault(benchmark::State& s) { runAnalysis(s, 44100, ".flac", false); }
void BM_Analysis44kWavNetwork(benchmark::State& s) { runAnalysis(s, 44100, ".wav", true); }
void BM_Analysis48kWavNetwork(benchmark::State& s) { runAnalysis(s, 48000, ".wav", true); }

BENCHMARK(BM_Analysis44kWavDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Analysis48kWavDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Analysis44kFlacDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Analysis44kWavNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Analysis48kWavNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One channel of one 48 kHz analysis block converted to 262,144 samples.
void BM_AnalysisResampler48k(benchmark::State& state)
{
    // Uniform noise in [-1, 1) with a fixed seed as input; the output length is fixed at 262,144
    // samples.
    std::vector<float> in(285327), out(262144);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : in)
        x = d(rng);
    nelvaro::AnalysisResampler r(48000);
    for (auto _ : state)
    {
        r.process(in.data(), static_cast<int>(in.size()), out.data(), 262144);
        benchmark::DoNotOptimize(out.data());
    }
    // Each iteration counts 262,144 samples at 44,100 Hz, about 5.94 s of audio.
    state.counters["realtime_x"] = benchmark::Counter(262144.0 / 44100.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalysisResampler48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding a 10-minute stereo file into its 16-bit working copy, the first
// step of the road: a 16-bit WAV (read straight from the file) and a FLAC
// (through its decoder); both are written by the same 16-bit conversion.
void writeWorkingCopy(benchmark::State& state, const char* ext)
{
    const std::string input = benchFiles().get(44100, ext);
    // The same output file is overwritten on every iteration.
    const std::string output = benchFiles().dir.getChildFile("working copy.wav").getFullPathName().toStdString();
    for (auto _ : state)
    {
        const nelvaro::WorkingCopyInfo info = nelvaro::makeWorkingCopy(input, output);
        // Anything other than 600 × 44,100 = 26,460,000 frames counts as incomplete and ends the
        // run.
        if (info.numSamples != static_cast<int>(fileSeconds * 44100))
        {
            state.SkipWithError("the working copy is incomplete");
            break;
        }
    }
    state.counters["realtime_x"] =
        benchmark::Counter(fileSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_WorkingCopy44kWav(benchmark::State& s)
{
    writeWorkingCopy(s, ".wav");
}
void BM_WorkingCopy44kFlac(benchmark::State& s)
{
    writeWorkingCopy(s, ".flac");
}
BENCHMARK(BM_WorkingCopy44kWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WorkingCopy44kFlac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
