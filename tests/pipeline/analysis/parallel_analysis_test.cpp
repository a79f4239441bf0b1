// The analysis pass on several worker threads against the same pass one
// block after another: the same timeline bit for bit, the same progress
// reports, the same errors.
#include "core/controller.h"
#include "core/loudness.h"
#include "pipeline/analysis/loudness_pass.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/files/audio_file_reader.h"
#include "recording_controller.h"
#include "support/allocation_failure.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

using Reports = std::vector<std::pair<int, std::string>>;

// Stateless and thread-safe: its set summarises the samples it gets (so
// every sample that reaches the network, resampled or not, shows), and it
// can fail on a chosen block.
class SummaryController final : public StatelessController
{
public:
    // Fails when a block starts above failAbove (0: never).
    explicit SummaryController(std::shared_ptr<std::atomic<int>> calls_, float failAbove = 0.0f)
        : calls(std::move(calls_)), failAbove(failAbove)
    {
    }

    ParameterSet predict(const float* samples, int, float gainDb) override
    {
        ++*calls;
        if (failAbove != 0.0f && samples[0] > failAbove)
            throw std::runtime_error("prediction failed");
        ParameterSet p;
        double sum = 0.0, weighted = 0.0;
        for (int i = 0; i < model_input_size; ++i)
        {
            sum += samples[i];
            weighted += samples[i] * static_cast<double>(i % 977);
        }
        p.noise_profile_db[0] = samples[0];
        p.noise_profile_db[1] = samples[1];
        p.noise_profile_db[2] = samples[model_input_size - 1];
        p.noise_profile_db[3] = static_cast<float>(sum);
        p.noise_profile_db[4] = static_cast<float>(weighted);
        p.threshold_db = gainDb;
        return p;
    }

private:
    std::shared_ptr<std::atomic<int>> calls;
    float failAbove;
};

struct Outcome
{
    Reports reports;
    std::optional<ProcessResult> result;
    std::optional<std::string> error;
};

Outcome analyse(const std::string& input, const std::string& outputDir, int threads,
                std::function<std::unique_ptr<IController>()> factory)
{
    Outcome o;
    NelvaroProcessor p;
    p.inputPath = input;
    p.outputDir = outputDir;
    p.analysisThreads = threads;
    p.controllerFactory = std::move(factory);
    p.onProgress = [&o](int percent, const std::string& s) { o.reports.emplace_back(percent, s); };
    p.onComplete = [&o](const ProcessResult& r) { o.result = r; };
    p.onError = [&o](const std::string& e) { o.error = e; };
    p.startThread();
    EXPECT_TRUE(pumpUntil([&] { return o.result || o.error || !p.isThreadRunning(); }));
    p.waitForThreadToExit(120000);
    pumpPending();
    return o;
}

void expectSameTimeline(const ParameterTimeline& a, const ParameterTimeline& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    {
        ASSERT_EQ(i->first, j->first);
        ASSERT_EQ(std::memcmp(&i->second, &j->second, sizeof(ParameterSet)), 0) << "block at " << i->first;
    }
}

} // namespace

TEST(ParallelAnalysis, WorkersGiveTheSerialTimelineAndReports)
{
    TempFolder tmp;
    // Stereo and three channels, at the network's rate and resampled, each
    // with full blocks and a short final block.
    const struct
    {
        int channels;
        int rate;
        int frames;
    } files[] = {
        {2, 44100, 262144 * 5 + 1000},
        {2, 48000, 285327 * 4 + 77777},
        {3, 22050, 131072 * 3 + 5},
        {1, 96000, 300000}, // shorter than one block
    };
    for (const auto& f : files)
    {
        const std::string name = "in_" + std::to_string(f.channels) + "_" + std::to_string(f.rate) + ".wav";
        writeAudioFile(tmp.file(name), makeSignal(f.channels, f.frames, f.rate), f.channels, f.rate);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto factory = [calls] { return std::make_unique<SummaryController>(calls); };
        const Outcome serial = analyse(tmp.path(name), tmp.path("serial"), 1, factory);
        ASSERT_TRUE(serial.result) << (serial.error ? *serial.error : "");
        ASSERT_GT(serial.result->timeline.size(), 0u);
        for (int threads : {2, 3, 5})
        {
            const Outcome parallel = analyse(tmp.path(name), tmp.path("parallel"), threads, factory);
            ASSERT_TRUE(parallel.result) << name << " " << threads;
            EXPECT_EQ(parallel.reports, serial.reports) << name << " " << threads;
            expectSameTimeline(parallel.result->timeline, serial.result->timeline);
            EXPECT_EQ(parallel.result->inputGainDb, serial.result->inputGainDb);
        }
    }
}

TEST(ParallelAnalysis, AFailingBlockEndsTheRunWithItsErrorAfterTheSerialReports)
{
    TempFolder tmp;
    // Block 2 of 6 starts with a sample louder than the rest of the signal.
    std::vector<float> audio = makeSignal(2, 262144 * 6, 44100);
    audio[static_cast<std::size_t>(262144 * 2) * 2] = 0.9f;
    writeAudioFile(tmp.file("fail.wav"), audio, 2, 44100);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto factory = [calls] { return std::make_unique<SummaryController>(calls, 0.8f); };
    const Outcome serial = analyse(tmp.path("fail.wav"), tmp.path("s"), 1, factory);
    ASSERT_TRUE(serial.error);
    ASSERT_EQ(*serial.error, "prediction failed");
    for (int threads : {2, 4})
    {
        const Outcome parallel = analyse(tmp.path("fail.wav"), tmp.path("p"), threads, factory);
        ASSERT_TRUE(parallel.error) << threads;
        EXPECT_EQ(*parallel.error, *serial.error);
        EXPECT_FALSE(parallel.result);
        EXPECT_EQ(parallel.reports, serial.reports) << threads;
    }
}

TEST(ParallelAnalysis, EmbeddedNetworkPredictsTheSameOnOneOrFourThreads)
{
    if (dynamic_cast<DefaultController*>(make_controller().get()) != nullptr)
        GTEST_SKIP() << "no embedded network in this build";
    TempFolder tmp;
    for (int rate : {44100, 48000})
    {
        const std::string name = "net_" + std::to_string(rate) + ".wav";
        writeAudioFile(tmp.file(name), makeSignal(2, rate * 20, rate), 2, rate);
        const Outcome one = analyse(tmp.path(name), tmp.path("one"), 1, nullptr);
        const Outcome four = analyse(tmp.path(name), tmp.path("four"), 4, nullptr);
        ASSERT_TRUE(one.result && four.result) << rate;
        EXPECT_EQ(one.reports, four.reports) << rate;
        expectSameTimeline(one.result->timeline, four.result->timeline);
    }
}

TEST(ParallelAnalysis, LoudnessPassMeasuresTheBlocksOneThreadMeasures)
{
    TempFolder tmp;
    // Seven full blocks at different levels and a short final one, stereo.
    const int block = NelvaroProcessor::loudnessBlockSize;
    std::vector<float> audio = makeSignal(2, block * 7 + 1234, 48000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] *= 0.05f + 0.9f * static_cast<float>((i / 2 / static_cast<std::size_t>(block)) % 4) / 3.0f;
    writeAudioFile(tmp.file("levels.wav"), audio, 2, 48000);

    // What one thread measures, written out: the mono mix of each full block.
    AudioFileReader plain(tmp.path("levels.wav"));
    std::vector<float> interleaved(static_cast<std::size_t>(2 * block)), mono(static_cast<std::size_t>(block));
    std::vector<float> expected;
    for (int i = 0;; ++i)
    {
        const int n = plain.readInterleaved(interleaved.data(), block);
        if (n == 0 || (i > 0 && n < block))
            break;
        for (int f = 0; f < n; ++f)
            mono[static_cast<std::size_t>(f)] = (0.0f + interleaved[2 * f] + interleaved[2 * f + 1]) / 2.0f;
        expected.push_back(compute_loudness_gain_db(mono.data(), n, 48000));
    }
    ASSERT_EQ(expected.size(), 7u);

    for (int threads : {1, 3, 8})
    {
        AudioFileReader reader(tmp.path("levels.wav"));
        std::vector<std::int64_t> announced;
        const std::vector<float> gains =
            measureBlockGains(reader, 48000, block, threads, [&](std::int64_t i) { announced.push_back(i); });
        EXPECT_EQ(gains, expected) << threads;
        EXPECT_EQ(announced, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6})) << threads;
    }
}

// A measuring thread that cannot allocate its scratch (its mono mix, or the
// loudness measurement's own buffer) must not end the process: the pass
// reports std::bad_alloc, and like a serial pass it reads no block after the
// first one that failed.
TEST(ParallelLoudness, AFailedBlockEndsThePassWithItsError)
{
    if (!ScopedAllocationFailure::active())
        GTEST_SKIP() << "the sanitizer owns the allocator";
    TempFolder tmp;
    constexpr int block = 4096;
    constexpr int blocks = 200;
    writeAudioFile(tmp.file("long.wav"), makeSignal(1, block * blocks, 44100), 1, 44100);

    const struct
    {
        const char* name;
        std::size_t bytes; // the allocation that fails on the measuring threads
        long skip;         // after this many of them
    } cases[] = {
        {"mono mix", block * sizeof(float), 0},              // the first block of every thread
        {"measurement", block * sizeof(double), 0},          // every block
        {"a later measurement", block * sizeof(double), 20}, // some block after the first 20
    };
    constexpr int threads = 4;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AudioFileReader reader(tmp.path("long.wav"));
        std::int64_t lastAnnounced = -1;
        bool threw = false;
        {
            const ScopedAllocationFailure failure(c.bytes, c.skip);
            try
            {
                measureBlockGains(reader, 44100, block, threads, [&](std::int64_t i) { lastAnnounced = i; });
            }
            catch (const std::bad_alloc&)
            {
                threw = true;
            }
            EXPECT_GT(failure.failures(), 0);
        }
        EXPECT_TRUE(threw);
        // The failed block lies within the skipped ones and those in flight;
        // after it at most one set of blocks in flight was read.
        EXPECT_LT(lastAnnounced, c.skip + 3 * (threads + 1)) << "blocks were read after the failure";
    }
}
