// Realtime source: export speed of a 10-minute stereo file and the cost of
// serving one 512-frame playback block.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

#include "pipeline/files/wav_file_writer.h"
#include "pipeline/playback/realtime_source.h"
#include "tests/support/temp_folder.h"

namespace {

using nelvaro::ParameterSet;
using nelvaro::ParameterTimeline;
using nelvaro::ProcessResult;
using nelvaro::RealtimeNelvaro;

constexpr int rate = 44100;
// Frames per analysis block; timeline keys are spaced this far apart.
constexpr int analysisBlock = 262144;

// Noise profile values run from 10 to 20 dB and change with the set and the band as 10 + (7·index
// + b) mod 11. For index 1, band 0 gives 17 and band 4 gives 10. The dynamics settings are the
// same in every set.
ParameterSet benchSet(int index)
{
    ParameterSet set;
    for (std::size_t b = 0; b < set.noise_profile_db.size(); ++b)
        set.noise_profile_db[b] = 10.0f + static_cast<float>((index * 7 + static_cast<int>(b)) % 11);
    set.attack_ms = 20.0f;
    set.release_ms = 200.0f;
    set.knee_db = 24.0f;
    set.threshold_db = 0.0f;
    set.ratio = 4.0f;
    set.output_gain_db = 0.0f;
    return set;
}

// A stereo working copy of `seconds` seconds (tone plus noise), one parameter
// set per analysis block, in a folder that goes away at exit.
class BenchFile
{
public:
    explicit BenchFile(int seconds)
        : folder(nelvaro::test::makeUniqueTempFolder("nelvaro_realtime_bench"))
    {
        result.wavPath = folder.getChildFile("working.wav").getFullPathName().toStdString();
        result.numChannels = 2;
        result.sampleRate = rate;
        result.numSamples = seconds * rate;
        // One set at each multiple of analysisBlock below numSamples. For example, 60 s (2,646,000
        // frames) gives 11 sets, and 600 s gives 101.
        for (int start = 0, i = 0; start < result.numSamples; start += analysisBlock, ++i)
            result.timeline[start] = benchSet(i);

        nelvaro::WavFileWriter writer(result.wavPath, 2, rate);
        juce::Random random(42);
        std::vector<float> chunk(2 * 65536);
        // Chunks of 65,536 interleaved frames, with left at 2i and right at 2i+1. The noise is
        // within ±0.025, and seed 42 makes every run identical.
        for (int start = 0; start < result.numSamples; start += 65536)
        {
            const int n = std::min(65536, result.numSamples - start);
            for (int i = 0; i < n; ++i)
            {
                const double t = static_cast<double>(start + i) / rate;
                const float tone = 0.3f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * t));
                chunk[static_cast<std::size_t>(2 * i)] = tone + 0.05f * (random.nextFloat() - 0.5f);
                chunk[static_cast<std::size_t>(2 * i + 1)] = 0.8f * tone + 0.05f * (random.nextFloat() - 0.5f);
            }
            writer.writeInterleaved(chunk.data(), n);
        }
    }
    // The static instances run this at exit, removing the working copy and any export.
    ~BenchFile() { folder.deleteRecursively(); }

    juce::File folder;
    ProcessResult result;
};

void BM_ExportTenMinutesStereo(benchmark::State& state)
{
    // Static, so the 10-minute file is written once, before the first timed loop.
    static BenchFile file(600);
    RealtimeNelvaro source;
    source.loadResult(file.result);
    const juce::File target = file.folder.getChildFile("export.wav");
    float last = 0.0f;
    for (auto _ : state)
    {
        // The progress callback keeps the latest fraction. After the loop it must be exactly 1.0,
        // or the run is reported as incomplete.
        source.exportToFile(target, -3.0f, [&last](float fraction) { last = fraction; });
        benchmark::DoNotOptimize(last);
    }
    target.deleteFile();
    if (last != 1.0f)
        state.SkipWithError("export did not complete");
    state.counters["realtime_x"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportTenMinutesStereo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Playback of a stereo file in 512-frame blocks with a strength offset; the
// argument is the number of scheduled sets (every one is shifted around each
// hop): 1 for a short file, 606 for an hour-long one.
void BM_PlaybackBlock512(benchmark::State& state)
{
    // The 60-second file is shared; only its timeline is replaced by range(0) sets. With 606 sets,
    // the keys reach 605 × 262,144 = 158,597,120 frames, about an hour at 44.1 kHz, even though
    // the audio lasts 60 s.
    static BenchFile file(60);
    ProcessResult result = file.result;
    result.timeline.clear();
    for (int i = 0; i < state.range(0); ++i)
        result.timeline[static_cast<std::int64_t>(i) * analysisBlock] = benchSet(i);

    RealtimeNelvaro source;
    source.loadResult(result);
    source.setStrengthDb(4.0f);
    juce::AudioBuffer<float> buffer(2, 512);
    const juce::AudioSourceChannelInfo info(buffer);
    for (auto _ : state)
    {
        // Wraps to the start at the end, so every iteration serves a block from within the file.
        if (source.getNextReadPosition() >= source.getTotalLength())
            source.setNextReadPosition(0);
        source.getNextAudioBlock(info);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    // 512 frames at 44,100 Hz, about 11.6 ms of audio per iteration.
    state.counters["realtime_x"] = benchmark::Counter(512.0 / rate * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlaybackBlock512)->Arg(1)->Arg(606)->Unit(benchmark::kMicrosecond);

} // namespace
