// Spectral engine throughput: one channel, one hop of 256 samples per
// iteration, under a scheduled timeline (one set per analysis block, as the
// analysis produces them). realtime_x = seconds of 44.1 kHz audio per second
// of work. The other benchmarks split a hop into its parts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/real_fft.h"
#include "core/spectral_engine.h"

namespace {

using nelvaro::ParameterSet;
using nelvaro::SpectralProcessor;

// Used only to turn iterations into seconds of audio for realtime_x.
constexpr double rate = 44100.0;

// Each block gets its own fixed set, so neighbouring timeline entries differ. A band's level is
// (block * 7 + band * 3) % 20 - 10, from -10 to 9 dB: block 3, band 2 gives 27 % 20 = 7, so -3 dB.
// Attack cycles through 30 to 34 ms every five blocks.
ParameterSet block_set(int block)
{
    ParameterSet p;
    for (std::size_t b = 0; b < p.noise_profile_db.size(); ++b)
        p.noise_profile_db[b] = -10.0f + static_cast<float>((block * 7 + static_cast<int>(b) * 3) % 20);
    p.attack_ms = 30.0f + static_cast<float>(block % 5);
    p.release_ms = 150.0f;
    p.knee_db = 24.0f;
    p.threshold_db = 2.0f;
    p.ratio = 4.0f;
    p.output_gain_db = 0.5f;
    return p;
}

std::vector<float> noise(std::size_t n)
{
    // A fixed seed gives every run the same input.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng) * (0.3f + 0.7f * static_cast<float>((&x - v.data()) % 44100) / 44100.0f);
    return v;
}

void set_realtime(benchmark::State& state)
{
    // kIsRate divides by elapsed seconds, and each iteration counts as one 256-sample hop. For
    // example, 1,000,000 iterations per second gives 256,000,000 / 44,100, about 5,805 times
    // realtime.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256.0 / rate, benchmark::Counter::kIsRate);
}

void BM_SpectralProcessor_ProcessStreaming(benchmark::State& state)
{
    // The constructor's second argument, run with 3 and with 0.
    const int history = static_cast<int>(state.range(0));
    SpectralProcessor p(44100, history);
    // Ten minutes of audio: one entry per 262,144-sample block.
    for (int block = 0; block < 101; ++block)
        p.add_parameters(static_cast<std::int64_t>(block) * 262144, block_set(block));
    const std::vector<float> input = noise(44100 * 4);
    SpectralProcessor::Vector hop(256), out(256);
    std::size_t offset = 0;
    for (auto _ : state)
    {
        std::copy_n(input.data() + offset, 256, hop.data());
        // Wrapping at size - 256 keeps the 256-sample copy inside the 176,400-sample input.
        offset = (offset + 256) % (input.size() - 256);
        p.process_streaming(hop, out);
        benchmark::DoNotOptimize(out.data());
        if (p.sample_position > 262144LL * 100)
            p.sample_position = 0; // stay inside the schedule
    }
    set_realtime(state);
}
BENCHMARK(BM_SpectralProcessor_ProcessStreaming)->Arg(3)->Arg(0);

void BM_SpectralProcessor_FftPair(benchmark::State& state)
{
    nelvaro::RealFft fft(1024);
    const std::vector<float> input = noise(1024);
    for (auto _ : state)
    {
        std::copy(input.begin(), input.end(), fft.time_data());
        fft.forward();
        fft.inverse();
        benchmark::DoNotOptimize(fft.time_data());
    }
    // Each FFT pair is counted as one hop, so this compares directly with the streaming benchmark.
    set_realtime(state);
}
BENCHMARK(BM_SpectralProcessor_FftPair);

void BM_SpectralProcessor_BandGains(benchmark::State& state)
{
    SpectralProcessor p(44100, 3);
    // 513 magnitudes rising evenly from 0.01 to 3.0. The band gains computed first are applied in
    // the next step.
    SpectralProcessor::Vector mags = SpectralProcessor::Vector::LinSpaced(513, 0.01f, 3.0f);
    const ParameterSet s = block_set(3);
    for (auto _ : state)
    {
        p.compute_band_gains(mags, s);
        p.apply_bin_gains(p.band_gain_db, mags, s);
        benchmark::DoNotOptimize(p.output_magnitude.data());
    }
    set_realtime(state);
}
BENCHMARK(BM_SpectralProcessor_BandGains);

void BM_SpectralProcessor_Interpolate(benchmark::State& state)
{
    nelvaro::ParameterTimeline timeline;
    for (int block = 0; block < 101; ++block)
        timeline[static_cast<std::int64_t>(block) * 262144] = block_set(block);
    ParameterSet out;
    std::int64_t pos = 0;
    for (auto _ : state)
    {
        SpectralProcessor::interpolate_parameters(timeline, pos, out);
        benchmark::DoNotOptimize(out);
        // Steps one hop at a time and wraps at block 100's entry, so lookups sweep the whole
        // timeline.
        pos = (pos + 256) % (262144LL * 100);
    }
    set_realtime(state);
}
BENCHMARK(BM_SpectralProcessor_Interpolate);

// No realtime counter here: this measures the cost of one construction.
void BM_SpectralProcessor_Construct(benchmark::State& state)
{
    for (auto _ : state)
    {
        SpectralProcessor p(44100, 3);
        benchmark::DoNotOptimize(p.fft.time_data());
    }
}
BENCHMARK(BM_SpectralProcessor_Construct);

} // namespace
