// Controller set-up (inflating the embedded network and preparing the
// interpreter) and prediction per block; loudness measurement per block.
// NELVARO_BENCH_MODEL=<file.tflite> measures that model instead of the
// embedded one (packed in memory into the same resource form).
#include "core/controller.h"
#include "core/diagnostics.h"
#include "core/embedded_network.h"
#include "core/loudness.h"
#include "core/tflite_controller.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using namespace nelvaro;

// Duration in seconds of one block of model_input_size samples at 44,100 Hz. Each realtime_x
// counter multiplies it by the blocks processed, so the rate reads as seconds of audio per second
// of measured time.
constexpr double block_seconds = static_cast<double>(model_input_size) / 44100.0;

// Keeps the controller's diagnostics out of the benchmark's report.
class SilenceStreams
{
public:
    // Detaches both standard streams by giving them a null buffer, and installs a sink that drops
    // every diagnostic. The buffers and the sink that were in place before are kept so the
    // destructor can put them back.
    SilenceStreams()
        : out(std::cout.rdbuf(nullptr)), err(std::cerr.rdbuf(nullptr)),
          sink(set_diagnostic_sink([](const std::string&) {}))
    {
    }
    ~SilenceStreams()
    {
        // The stream flags are cleared after the buffers are restored. Writing to a stream with a
        // null buffer sets its badbit, and that flag would otherwise keep later output to the
        // report silent.
        set_diagnostic_sink(sink);
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        std::cout.clear();
        std::cerr.clear();
    }

private:
    // Buffers and sink that were in place before construction; the destructor restores them.
    std::streambuf* out;
    std::streambuf* err;
    DiagnosticSink sink;
};

// The resource to measure: the embedded one, or NELVARO_BENCH_MODEL packed.
const std::vector<std::uint8_t>& bench_resource()
{
    // Function-local static, so it is built on the first call only. Later calls, including those
    // inside timed loops, return the same bytes without reading or compressing anything.
    static const std::vector<std::uint8_t> resource = [] {
        const char* path = std::getenv("NELVARO_BENCH_MODEL");
        // An unset or empty variable selects the embedded network, copied as it stands.
        if (path == nullptr || *path == 0)
        {
            const EmbeddedResource r = embedded_network();
            return std::vector<std::uint8_t>(r.data, r.data + r.size);
        }
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as raw bytes. If it cannot be opened, the model is empty, and the
        // resource becomes a zero length header plus zlib's output for empty input.
        const std::vector<std::uint8_t> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // compressBound gives the largest size compress2 can produce, so the buffer cannot be too
        // small. compress2 then writes the actual compressed size back into packed.
        uLongf packed = compressBound(static_cast<uLong>(model.size()));
        std::vector<std::uint8_t> r(8 + packed);
        // 8-byte little-endian header holding the uncompressed length, with byte i holding bits 8i
        // to 8i+7. For example, a 300-byte model gives 0x2C, 0x01 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            r[static_cast<size_t>(i)] = static_cast<std::uint8_t>(std::uint64_t(model.size()) >> (8 * i));
        compress2(r.data() + 8, &packed, model.data(), static_cast<uLong>(model.size()), Z_BEST_COMPRESSION);
        // Trims the buffer to the header plus the compressed length that compress2 reported.
        r.resize(8 + packed);
        return r;
    }();
    return resource;
}

std::unique_ptr<IController> make_bench_controller()
{
    const std::vector<std::uint8_t>& r = bench_resource();
    return make_controller(r.data(), r.size());
}

// Decides by dynamic type: only a TFLiteController counts as the network. Every other controller
// is reported as the default one.
const char* controller_label(const IController& c)
{
    return dynamic_cast<const TFLiteController*>(&c) != nullptr ? "network" : "default controller (no network)";
}

// Deterministic: every call returns the same block. The 32-bit generator wraps modulo 2^32. Its
// top 24 bits divided by 2^24 give [0, 1), shifted to [-0.5, 0.5). So each sample is a
// 0.3-amplitude sine plus at most ±0.01 of noise; for example, sample 0 is only noise because
// sin(0) = 0.
std::vector<float> test_block()
{
    std::vector<float> block(model_input_size);
    std::uint32_t noise = 12345;
    for (size_t i = 0; i < block.size(); ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        const float white = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        block[i] = 0.3f * static_cast<float>(std::sin(0.0627 * static_cast<double>(i))) + 0.02f * white;
    }
    return block;
}

void BM_MakeController(benchmark::State& state)
{
    SilenceStreams quiet;
    const char* label = "";
    // Each iteration includes the whole set-up, that is, inflating the resource and building the
    // controller. The label kept is the one from the last controller built.
    for (auto _ : state)
    {
        std::unique_ptr<IController> c = make_bench_controller();
        label = controller_label(*c);
        benchmark::DoNotOptimize(c.get());
    }
    state.SetLabel(label);
    state.counters["resource_bytes"] = static_cast<double>(bench_resource().size());
}
BENCHMARK(BM_MakeController)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PredictBlock(benchmark::State& state)
{
    // The controller is built outside the timed loop. The inner scope ends the silencing before
    // timing starts, so the report is printed normally.
    std::unique_ptr<IController> c;
    {
        SilenceStreams quiet;
        c = make_bench_controller();
    }
    const std::vector<float> block = test_block();
    for (auto _ : state)
    {
        // Reset before each prediction so every iteration starts from the same state, not the
        // state the previous prediction left behind.
        c->reset_state();
        ParameterSet p = c->predict(block.data(), 1, 6.0f);
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel(controller_label(*c));
    // kIsRate divides by the measured time. For example, 100 iterations in 0.5 s count as 100 ×
    // block_seconds / 0.5 seconds of audio per second.
    state.counters["realtime_x"] =
        benchmark::Counter(block_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredictBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Predictions on several controllers at once: range(0) controllers, each
// on its own thread with an XNNPACK pool of range(1) threads; every
// iteration predicts one block on each. realtime_x counts all channels.
void BM_PredictParallel(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<IController>> controllers;
    {
        SilenceStreams quiet;
        const std::vector<std::uint8_t>& r = bench_resource();
        // Builds all `workers` controllers in one call, each with a pool of `threads` threads,
        // while the streams stay silenced.
        controllers = make_controllers(r.data(), r.size(), workers, threads);
    }
    const std::vector<float> block = test_block();
    for (auto _ : state)
    {
        // Threads are started and joined inside each iteration, so their start-up cost is
        // measured. UseRealTime is needed because the work runs on threads other than the
        // benchmark's own.
        std::vector<std::thread> running;
        for (auto& c : controllers)
            running.emplace_back([&c, &block] {
                c->reset_state();
                ParameterSet p = c->predict(block.data(), 1, 6.0f);
                benchmark::DoNotOptimize(p);
            });
        for (auto& t : running)
            t.join();
    }
    // The label comes from the first controller, on the assumption that all of them were built
    // from the same resource.
    state.SetLabel(controller_label(*controllers.front()));
    state.counters["realtime_x"] = benchmark::Counter(
        block_seconds * static_cast<double>(controllers.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
// Each pair is (controllers, pool threads per controller).
BENCHMARK(BM_PredictParallel)
    ->Args({1, 2})->Args({2, 1})->Args({2, 2})->Args({4, 1})->Args({4, 2})->Args({8, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LoudnessBlock(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const std::vector<float> block = test_block();
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_loudness_gain_db(block.data(), model_input_size, rate));
    // The rate uses the benchmark's own sample rate. At 48,000 Hz a block counts as fewer seconds
    // of audio than at 44,100 Hz, so realtime_x compares the rates fairly.
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(model_input_size) / rate * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessBlock)->Arg(44100)->Arg(48000)->Arg(32000)->Unit(benchmark::kMillisecond);

} // namespace
