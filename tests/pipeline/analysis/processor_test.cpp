#include "core/embedded_network.h"
#include "core/loudness.h"
#include "pipeline/analysis/block_analyser.h"
#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/available_cores.h"
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/playback/realtime_source.h"
#include "recording_controller.h"
#include "support/allocation_failure.h"
#include "support/captured_diagnostics.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

using Reports = std::vector<std::pair<int, std::string>>;

struct Outcome
{
    Reports reports;
    std::optional<ProcessResult> result;
    std::optional<std::string> error;
};

// Stops at the k-th look at the stop request (1-based); never when k is 0.
class StoppingProcessor : public NelvaroProcessor
{
public:
    explicit StoppingProcessor(int k) : stopAt(k) {}
    ~StoppingProcessor() override { stopThread(5000); }
    int looks = 0;

protected:
    bool stopRequested() override { return (++looks >= stopAt && stopAt > 0) || NelvaroProcessor::stopRequested(); }

private:
    int stopAt;
};

Outcome run(NelvaroProcessor& p, const std::string& input, const std::string& outputDir,
            std::shared_ptr<ControllerLog> log = nullptr)
{
    Outcome o;
    p.inputPath = input;
    p.outputDir = outputDir;
    p.onProgress = [&o](int percent, const std::string& s) { o.reports.emplace_back(percent, s); };
    p.onComplete = [&o](const ProcessResult& r) { o.result = r; };
    p.onError = [&o](const std::string& e) { o.error = e; };
    if (log == nullptr)
        log = std::make_shared<ControllerLog>();
    p.controllerFactory = [log] { return std::make_unique<RecordingController>(log); };
    p.startThread();
    EXPECT_TRUE(pumpUntil([&] { return o.result || o.error || !p.isThreadRunning(); }));
    p.waitForThreadToExit(60000);
    pumpPending();
    return o;
}

Outcome runFile(const std::string& input, const std::string& outputDir, std::shared_ptr<ControllerLog> log = nullptr)
{
    NelvaroProcessor p;
    return run(p, input, outputDir, std::move(log));
}

Reports analyzing(std::initializer_list<int> percents)
{
    Reports r;
    for (int p : percents)
        r.emplace_back(p, p == 1 ? "loading..." : p == 100 ? "finished" : "analyzing...");
    return r;
}

} // namespace

TEST(NelvaroProcessor, ReportsAndTimelineOfA600000FrameFile)
{
    TempFolder tmp;
    // A quiet sine, then a loud tail in the short last block that the
    // loudness pass must not measure.
    auto signal = makeSignal(1, 600000, 44100, 0.005f);
    for (std::size_t i = 524288; i < signal.size(); ++i)
        signal[i] = (i % 2) ? 0.9f : -0.9f;
    writeAudioFile(tmp.file("in/long take.wav"), signal, 1, 44100);
    auto log = std::make_shared<ControllerLog>();
    const auto o = runFile(tmp.path("in/long take.wav"), tmp.path("out"), log);

    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.reports, analyzing({ 1, 5, 5, 14, 33, 55, 100 }));
    ASSERT_TRUE(o.result);
    const auto& r = *o.result;
    EXPECT_EQ(r.wavPath, tmp.path("out/long take.wav"));
    EXPECT_EQ(r.numSamples, 600000);
    EXPECT_EQ(r.numChannels, 1);
    EXPECT_EQ(r.sampleRate, 44100);
    ASSERT_EQ(r.timeline.size(), 3u);
    EXPECT_EQ(r.timeline.count(0), 1u);
    EXPECT_EQ(r.timeline.count(262144), 1u);
    EXPECT_EQ(r.timeline.count(524288), 1u);
    EXPECT_EQ(log->pointers.size(), 2u); // the short last block is not predicted
    EXPECT_EQ(r.timeline.at(524288).attack_ms, r.timeline.at(262144).attack_ms);
    EXPECT_EQ(r.timeline.at(262144).attack_ms, 1.0f);
    // Every prediction got the input gain, measured on the first two blocks only.
    std::vector<float> first(signal.begin(), signal.begin() + 262144), second(signal.begin() + 262144, signal.begin() + 524288);
    // The working copy holds 16-bit values; measure what it holds.
    for (auto* v : { &first, &second })
        for (auto& x : *v)
            x = static_cast<float>(std::lround(x * 32767.0f)) / 32768.0f;
    const float expected = averageGainsDb({ compute_loudness_gain_db(first.data(), 262144, 44100),
                                            compute_loudness_gain_db(second.data(), 262144, 44100) });
    EXPECT_NEAR(r.inputGainDb, expected, 0.01f);
    EXPECT_GT(r.inputGainDb, 17.0f); // about +18 dB; the loud tail would pull it below +15 dB
    EXPECT_EQ(log->gains, (std::vector<float>{ r.inputGainDb, r.inputGainDb }));
    EXPECT_EQ(r.timeline.at(0).ratio, r.inputGainDb);
}

TEST(NelvaroProcessor, EmptyFile)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("empty.wav"), {}, 2, 44100);
    const auto o = runFile(tmp.path("empty.wav"), tmp.path("out"));
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.reports, analyzing({ 1, 5, 100 }));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->numSamples, 0);
    EXPECT_EQ(o.result->inputGainDb, 0.0f);
    EXPECT_TRUE(o.result->timeline.empty());
    EXPECT_EQ(tmp.file("out/empty.wav").getSize(), 104);
}

TEST(NelvaroProcessor, SingleShortBlockIsPredictedZeroPadded)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("short.flac"), makeSignal(1, 100000, 44100, 0.5f), 1, 44100);
    auto log = std::make_shared<ControllerLog>();
    log->keepInputs = true;
    const auto o = runFile(tmp.path("short.flac"), tmp.path("out"), log);
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.reports, analyzing({ 1, 5, 5, 33, 100 }));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->wavPath, tmp.path("out/short.wav"));
    ASSERT_EQ(o.result->timeline.size(), 1u);
    EXPECT_EQ(o.result->timeline.begin()->first, 0);
    ASSERT_EQ(log->inputs.size(), 1u);
    const auto& in = log->inputs[0];
    EXPECT_NE(in[99999], 0.0f);
    for (std::size_t i = 100000; i < in.size(); ++i)
        ASSERT_EQ(in[i], 0.0f) << i;
}

// Predicts from the samples alone, the same on every thread.
class SampleController final : public StatelessController
{
public:
    ParameterSet predict(const float* samples, int, float input_gain_db) override
    {
        return setFromSamples(samples, input_gain_db);
    }
};

TEST(NelvaroProcessor, AFileShorterThanABlockIsPredictedAsItsZeroPaddedBlock)
{
    // Its buffers are as long as the file, not a whole block per channel; the
    // prediction is still that of the zero-padded block, resampler state
    // carried from channel to channel included.
    TempFolder tmp;
    constexpr int frames = 100000, rate = 48000;
    writeAudioFile(tmp.file("short48.wav"), makeSignal(2, frames, rate, 0.5f), 2, rate);
    for (const int threads : {1, 3})
    {
        std::optional<ProcessResult> result;
        {
            NelvaroProcessor p;
            p.inputPath = tmp.path("short48.wav");
            p.outputDir = tmp.path("out");
            p.onComplete = [&](const ProcessResult& r) { result = r; };
            p.analysisThreads = threads;
            p.controllerFactory = [] { return std::make_unique<SampleController>(); };
            p.startThread();
            ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        }
        ASSERT_EQ(result->timeline.size(), 1u);
        BlockAnalyser reference(std::make_unique<SampleController>(), rate);
        std::vector<std::vector<float>> block(
            2, std::vector<float>(static_cast<std::size_t>(reference.analysisBlockLength()), 0.0f));
        float* planar[] = {block[0].data(), block[1].data()};
        AudioFileReader copy(result->wavPath);
        ASSERT_EQ(copy.readPlanar(planar, frames), frames);
        const float* channels[] = {block[0].data(), block[1].data()};
        const ParameterSet expected = reference.analyseBlock(channels, 2, result->inputGainDb);
        EXPECT_EQ(std::memcmp(&result->timeline.at(0), &expected, sizeof(ParameterSet)), 0) << threads;
    }
}

TEST(NelvaroProcessor, StereoAt48kUsesLongerBlocks)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("s48.wav"), makeSignal(2, 600000, 48000), 2, 48000);
    auto log = std::make_shared<ControllerLog>();
    const auto o = runFile(tmp.path("s48.wav"), tmp.path("out"), log);
    ASSERT_FALSE(o.error) << *o.error;
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->sampleRate, 48000);
    EXPECT_EQ(o.result->numChannels, 2);
    std::vector<std::int64_t> keys;
    for (const auto& e : o.result->timeline)
        keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{ 0, 285327, 570654 }));
    EXPECT_EQ(log->pointers.size(), 4u); // two blocks, two channels each
    // nBlocks is 3 in both passes (262,144 and 285,327 frames).
    EXPECT_EQ(o.reports, analyzing({ 1, 5, 5, 14, 33, 55, 100 }));
}

TEST(NelvaroProcessor, UnreadableInputsEndWithTheErrorAfterLoading)
{
    TempFolder tmp;
    tmp.file("text.wav").replaceWithText("RIFF? no, just words in a text file that has been renamed\n");
    tmp.file("zero.wav").create();
    tmp.file("zero.flac").create();
    tmp.file("folder.wav").createDirectory();
    writeAudioFile(tmp.file("real.txt"), makeSignal(1, 1000, 44100), 1, 44100);
    ::mkfifo(tmp.path("pipe.wav").c_str(), 0600);
    std::vector<std::string> names = { "text.wav", "zero.wav", "zero.flac", "folder.wav", "missing.wav", "real.txt",
                                       "pipe.wav" };
    if (::geteuid() != 0)
    {
        writeAudioFile(tmp.file("locked.wav"), makeSignal(1, 1000, 44100), 1, 44100);
        ::chmod(tmp.path("locked.wav").c_str(), 0);
        names.push_back("locked.wav");
    }
    for (const auto& name : names)
    {
        const auto o = runFile(tmp.path(name), tmp.path("out"));
        EXPECT_EQ(o.reports, analyzing({ 1 })) << name;
        EXPECT_FALSE(o.result) << name;
        ASSERT_TRUE(o.error) << name;
        EXPECT_EQ(*o.error, "Cannot open audio file: " + tmp.path(name));
    }
}

TEST(NelvaroProcessor, DamagedAndUnsupportedFilesEndWithTheirErrorAfterLoading)
{
    TempFolder tmp;
    const Bytes audio = pcmData(1000, 2, 2);
    writeBytes(tmp.file("smpl.wav"),
               wavFile({Chunk{"smpl", Bytes(4000, 0), 0x7FFFFFFFu}, fmtChunk(1, 2, 44100, 16), dataChunk(audio)}));
    writeBytes(tmp.file("float16.wav"), wavFile({fmtChunk(3, 2, 44100, 16), dataChunk(audio)}));
    writeBytes(tmp.file("rate11.wav"), wavFile({fmtChunk(1, 2, 11, 16), dataChunk(audio)}));
    const std::pair<const char*, const char*> cases[] = {
        {"smpl.wav", "Audio file is damaged: "},
        {"float16.wav", "Unsupported audio encoding: "},
        {"rate11.wav", "Unsupported sample rate: "},
    };
    for (const auto& [name, prefix] : cases)
    {
        const auto o = runFile(tmp.path(name), tmp.path("out"));
        EXPECT_EQ(o.reports, analyzing({1})) << name;
        EXPECT_FALSE(o.result) << name;
        ASSERT_TRUE(o.error) << name;
        EXPECT_EQ(*o.error, prefix + tmp.path(name));
    }
}

// A sparse file stands in for a very long recording: 1.5 billion frames of
// 8-bit silence that take no disk space but many seconds to decode.
TEST(NelvaroProcessor, DestroyingAProcessorWhileItDecodesReturnsWithinItsTimeout)
{
    TempFolder tmp;
    constexpr std::uint32_t frames = 1500000000u;
    Bytes header = wavFile({fmtChunk(1, 1, 44100, 8), dataChunk({}, frames)});
    writeBytes(tmp.file("long.wav"), header);
    ASSERT_EQ(::truncate(tmp.path("long.wav").c_str(), static_cast<off_t>(header.size() + frames)), 0);
    Outcome o;
    double destroyMs = 0;
    std::int64_t copied = 0;
    {
        NelvaroProcessor p;
        p.inputPath = tmp.path("long.wav");
        p.outputDir = tmp.path("out");
        p.onProgress = [&o](int percent, const std::string& s) { o.reports.emplace_back(percent, s); };
        p.onComplete = [&o](const ProcessResult& r) { o.result = r; };
        p.onError = [&o](const std::string& e) { o.error = e; };
        p.controllerFactory = [] { return make_default_controller(); };
        p.startThread();
        // Decoding has begun once the working copy holds a few blocks.
        ASSERT_TRUE(pumpUntil([&] { return tmp.file("out/long.wav").getSize() > (1 << 20); }, 30000));
        const double t0 = juce::Time::getMillisecondCounterHiRes();
        p.signalThreadShouldExit();
        p.waitForThreadToExit(-1);
        destroyMs = juce::Time::getMillisecondCounterHiRes() - t0;
        copied = tmp.file("out/long.wav").getSize();
    }
    pumpPending();
    EXPECT_LT(destroyMs, 5000.0);
    EXPECT_LT(copied, std::int64_t{2} * frames / 10); // far from the 3 GB a whole copy takes
    EXPECT_EQ(o.reports, analyzing({1}));
    EXPECT_FALSE(o.result);
    EXPECT_FALSE(o.error);
}

TEST(NelvaroProcessor, OutputFolderProblemsAreReportedWithTheWorkingCopyPath)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("a.wav"), makeSignal(1, 1000, 44100), 1, 44100);
    tmp.file("plain").replaceWithText("x");
    auto o = runFile(tmp.path("a.wav"), tmp.path("plain"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, "Cannot open output file: " + tmp.path("plain/a.wav"));

    // A WAV input in the output folder would be its own working copy: it is
    // refused and left untouched.
    const auto before = readBytes(tmp.file("a.wav"));
    o = runFile(tmp.path("a.wav"), tmp.path(""));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, "Cannot open output file: " + tmp.path("a.wav"));
    EXPECT_EQ(readBytes(tmp.file("a.wav")), before);
}

TEST(NelvaroProcessor, TruncatedFilesKeepTheAudioTheyHold)
{
    TempFolder tmp;
    const auto signal = makeSignal(2, 300000, 44100, 0.5f);
    writeAudioFile(tmp.file("full.wav"), signal, 2, 44100);
    writeAudioFile(tmp.file("full.flac"), signal, 2, 44100);
    for (const std::string ext : { "wav", "flac" })
    {
        auto bytes = readBytes(tmp.file("full." + ext));
        bytes.resize(bytes.size() / 2 + 1);
        tmp.file("cut." + ext).replaceWithData(bytes.data(), bytes.size());
    }
    for (const std::string name : { "full.wav", "full.flac" })
    {
        const auto whole = runFile(tmp.path(name), tmp.path("out"));
        ASSERT_TRUE(whole.result) << name;
        EXPECT_EQ(whole.result->numSamples, 300000) << name;
    }
    auto o = runFile(tmp.path("cut.wav"), tmp.path("out"));
    ASSERT_TRUE(o.result) << (o.error ? *o.error : "");
    // Half of the data chunk: (1,200,104 / 2 + 1 - 104) / 4 frames.
    EXPECT_EQ(o.result->numSamples, (1200104 / 2 + 1 - 104) / 4);

    o = runFile(tmp.path("cut.flac"), tmp.path("out"));
    ASSERT_TRUE(o.result) << (o.error ? *o.error : "");
    // No silent tail in place of the missing half.
    EXPECT_GT(o.result->numSamples, 100000);
    EXPECT_LT(o.result->numSamples, 200000);

    if (std::system("command -v lame > /dev/null 2>&1") == 0)
    {
        const std::string cmd = "lame --quiet -b 128 '" + tmp.path("full.wav") + "' '" + tmp.path("full.mp3") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto bytes = readBytes(tmp.file("full.mp3"));
        bytes.resize(bytes.size() / 2);
        tmp.file("cut.mp3").replaceWithData(bytes.data(), bytes.size());
        o = runFile(tmp.path("cut.mp3"), tmp.path("out"));
        ASSERT_TRUE(o.result) << (o.error ? *o.error : "");
        EXPECT_GT(o.result->numSamples, 100000);
        EXPECT_LT(o.result->numSamples, 200000);
    }
}

TEST(NelvaroProcessor, StopsQuietlyAtEachStopPoint)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("stop.wav"), makeSignal(1, 600000, 44100), 1, 44100);
    struct Case
    {
        int stopAt;
        Reports reports;
        std::size_t predictions;
    };
    // Looks: after decoding, after loudness, before the first block, after
    // block 0, after block 1, after the pass.
    const Case cases[] = {
        { 1, analyzing({ 1 }), 0 },
        { 2, analyzing({ 1, 5, 5, 14 }), 0 },
        { 3, analyzing({ 1, 5, 5, 14 }), 0 },
        { 4, analyzing({ 1, 5, 5, 14, 33 }), 1 },
        { 5, analyzing({ 1, 5, 5, 14, 33, 55 }), 2 },
        { 6, analyzing({ 1, 5, 5, 14, 33, 55 }), 2 },
    };
    for (const auto& c : cases)
    {
        StoppingProcessor p(c.stopAt);
        auto log = std::make_shared<ControllerLog>();
        const auto o = run(p, tmp.path("stop.wav"), tmp.path("out"), log);
        EXPECT_EQ(o.reports, c.reports) << c.stopAt;
        EXPECT_FALSE(o.result) << c.stopAt;
        EXPECT_FALSE(o.error) << c.stopAt;
        EXPECT_EQ(log->pointers.size(), c.predictions) << c.stopAt;
        EXPECT_EQ(tmp.file("out/stop.wav").getSize(), 104 + 600000 * 2) << c.stopAt; // the working copy stays
    }
    StoppingProcessor never(0);
    const auto o = run(never, tmp.path("stop.wav"), tmp.path("out"));
    EXPECT_TRUE(o.result);
    EXPECT_EQ(never.looks, 6);
}

TEST(NelvaroProcessor, DestroyingARunningProcessorStopsIt)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("d.wav"), makeSignal(2, 400000, 44100), 2, 44100);
    bool delivered = false;
    {
        NelvaroProcessor p;
        p.inputPath = tmp.path("d.wav");
        p.outputDir = tmp.path("out");
        p.onComplete = [&](const ProcessResult&) { delivered = true; };
        p.controllerFactory = [] { return make_default_controller(); };
        p.startThread();
    }
    pumpPending();
    SUCCEED(); // no crash, no hang; a result may or may not have been posted
}

TEST(NelvaroProcessor, ControllerFailuresBecomeTheErrorText)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("c.wav"), makeSignal(1, 1000, 44100), 1, 44100);
    NelvaroProcessor p;
    Outcome o;
    p.inputPath = tmp.path("c.wav");
    p.outputDir = tmp.path("out");
    p.onProgress = [&o](int percent, const std::string& s) { o.reports.emplace_back(percent, s); };
    p.onError = [&o](const std::string& e) { o.error = e; };
    p.controllerFactory = []() -> std::unique_ptr<IController> { throw std::runtime_error("model went missing"); };
    p.startThread();
    ASSERT_TRUE(pumpUntil([&] { return o.error.has_value(); }));
    EXPECT_EQ(*o.error, "model went missing");
    EXPECT_EQ(o.reports, analyzing({ 1, 5, 5 }));
}

TEST(LoudnessAveraging, GainsAreAveragedAsLinearFactors)
{
    EXPECT_NEAR(averageGainsDb({ 6.0f, -6.0f }), 20.0 * std::log10((1.99526 + 0.501187) / 2.0), 1e-4);
    EXPECT_NEAR(averageGainsDb({ 6.0f, -6.0f }), 1.93, 0.01); // not 0 dB
    EXPECT_EQ(averageGainsDb({}), 0.0f);
    EXPECT_NEAR(averageGainsDb({ 40.0f, 40.0f, 40.0f }), 40.0f, 1e-4);
    EXPECT_NEAR(averageGainsDb({ -3.0f }), -3.0f, 1e-5);
    EXPECT_EQ(averageGainsDb({ std::nanf("") }), 0.0f);
    EXPECT_NEAR(averageGainsDb({ INFINITY }), 20.0 * std::log10(5.0), 1e-5);
}

namespace {

// A PCM WAV file written byte by byte, with any header values.
void writeRawWav(const juce::File& file, int channels, std::uint32_t rate, int bits, std::uint32_t dataBytes,
                 std::uint32_t bytesPresent)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    out.writeInt(static_cast<int>(36u + dataBytes));
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(1);
    out.writeShort(static_cast<short>(channels));
    out.writeInt(static_cast<int>(rate));
    out.writeInt(static_cast<int>(rate * static_cast<std::uint32_t>(channels * bits / 8)));
    out.writeShort(static_cast<short>(channels * bits / 8));
    out.writeShort(static_cast<short>(bits));
    out.write("data", 4);
    out.writeInt(static_cast<int>(dataBytes));
    for (std::uint32_t i = 0; i < bytesPresent; ++i)
        out.writeByte(static_cast<char>(i * 37));
    file.replaceWithData(out.getData(), out.getDataSize());
}

} // namespace

TEST(NelvaroProcessor, ImpossibleHeadersFailClearly)
{
    TempFolder tmp;
    writeRawWav(tmp.file("rate0.wav"), 2, 0, 16, 4000, 4000);
    writeRawWav(tmp.file("chan0.wav"), 0, 44100, 16, 4000, 4000);
    writeRawWav(tmp.file("chan1000.wav"), 1000, 44100, 16, 20000, 20000);
    writeRawWav(tmp.file("rate5.wav"), 1, 5, 16, 4000, 4000);
    writeRawWav(tmp.file("huge.wav"), 1, 44100, 16, 0xFFFFFF00u, 1000); // claims 4 GB, holds 1,000 bytes
    const std::pair<const char*, const char*> cases[] = {
        { "rate0.wav", "Cannot open audio file: " },
        { "chan0.wav", "Cannot open audio file: " },
        { "chan1000.wav", "Unsupported channel count: " },
        { "rate5.wav", "Unsupported sample rate: " },
    };
    for (const auto& [name, prefix] : cases)
    {
        const auto o = runFile(tmp.path(name), tmp.path("out"));
        EXPECT_FALSE(o.result) << name;
        ASSERT_TRUE(o.error) << name;
        EXPECT_EQ(*o.error, prefix + tmp.path(name));
    }
    // A data chunk that declares far more than the file holds: only what is
    // there becomes the working copy.
    const auto o = runFile(tmp.path("huge.wav"), tmp.path("out"));
    ASSERT_TRUE(o.result) << (o.error ? *o.error : "");
    EXPECT_EQ(o.result->numSamples, 500);
}

// Asked to prepare playback, the run also reads the working copy for playback
// once the analysis is done: the reports are the same, and the result carries
// the working copy's samples and one engine per channel with the timeline.
TEST(NelvaroProcessor, PreparesPlaybackAfterTheAnalysis)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("two.wav"), makeSignal(2, 600000, 44100, 0.3f), 2, 44100);
    NelvaroProcessor p;
    p.preparePlayback = true;
    const auto o = run(p, tmp.path("two.wav"), tmp.path("out"));
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.reports, analyzing({1, 5, 5, 14, 33, 55, 100}));
    ASSERT_TRUE(o.result);
    const auto& prepared = o.result->preparedAudio;
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(prepared->scheduled);
    EXPECT_FALSE(prepared->stopped);
    EXPECT_EQ(prepared->wavPath, o.result->wavPath);
    EXPECT_EQ(prepared->numChannels, 2);
    EXPECT_EQ(prepared->sampleRate, 44100);
    EXPECT_EQ(prepared->numSamples, 600000);
    EXPECT_TRUE(sameTimeline(prepared->timeline, o.result->timeline));
    ASSERT_EQ(prepared->engines.size(), 2u);
    for (const auto& engine : prepared->engines)
        EXPECT_TRUE(sameTimeline(engine.processor.parameters, o.result->timeline));

    std::vector<float> left(600000), right(600000);
    float* planes[] = {left.data(), right.data()};
    AudioFileReader copy(o.result->wavPath);
    ASSERT_EQ(copy.readPlanar(planes, 600000), 600000);
    ASSERT_EQ(prepared->audio.getNumSamples(), 600000);
    EXPECT_EQ(std::memcmp(prepared->audio.getReadPointer(0), left.data(), left.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(prepared->audio.getReadPointer(1), right.data(), right.size() * sizeof(float)), 0);

    // Without being asked, nothing is prepared.
    EXPECT_EQ(runFile(tmp.path("two.wav"), tmp.path("out2")).result->preparedAudio, nullptr);
}

TEST(NelvaroProcessor, PreparingPlaybackKeepsTheStopPoints)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("stop.wav"), makeSignal(1, 600000, 44100), 1, 44100);
    for (int stopAt = 1; stopAt <= 6; ++stopAt)
    {
        StoppingProcessor p(stopAt);
        p.preparePlayback = true;
        const auto o = run(p, tmp.path("stop.wav"), tmp.path("out"));
        EXPECT_FALSE(o.result) << stopAt;
        EXPECT_FALSE(o.error) << stopAt;
        EXPECT_TRUE(o.reports.empty() || o.reports.back().first != 100) << stopAt;
    }
    StoppingProcessor never(0);
    never.preparePlayback = true;
    const auto o = run(never, tmp.path("stop.wav"), tmp.path("out"));
    ASSERT_TRUE(o.result);
    EXPECT_NE(o.result->preparedAudio, nullptr);
    EXPECT_EQ(never.looks, 6);
}

// Destroyed at any moment, a processor that prepares playback stops its
// reading too and returns; a result that still arrives is complete.
TEST(NelvaroProcessor, DestroyingAProcessorThatPreparesPlaybackStopsTheReading)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("d.wav"), makeSignal(2, 2000000, 44100), 2, 44100);
    for (const int delayMs : {0, 2, 10, 30, 80, 200})
    {
        std::optional<ProcessResult> delivered;
        {
            NelvaroProcessor p;
            p.inputPath = tmp.path("d.wav");
            p.outputDir = tmp.path("out");
            p.preparePlayback = true;
            p.onComplete = [&](const ProcessResult& r) { delivered = r; };
            p.controllerFactory = [] { return make_default_controller(); };
            p.startThread();
            juce::Thread::sleep(delayMs);
        }
        pumpPending();
        if (delivered)
        {
            ASSERT_NE(delivered->preparedAudio, nullptr) << delayMs;
            EXPECT_FALSE(delivered->preparedAudio->stopped) << delayMs;
            EXPECT_EQ(delivered->preparedAudio->audio.getNumSamples(), 2000000) << delayMs;
        }
    }
}

namespace {

// A run of a short file (decoded and measured within milliseconds) with four
// network controllers, made by make_controllers; `look` runs at each of the
// making's looks at its stop check, before the run's stop request answers.
std::unique_ptr<NelvaroProcessor> startNetworkRun(const TempFolder& tmp, Outcome& o,
                                                  std::function<void(NelvaroProcessor&)> look)
{
    if (!tmp.file("short.wav").existsAsFile())
        writeAudioFile(tmp.file("short.wav"), makeSignal(2, 30000, 44100), 2, 44100);
    auto p = std::make_unique<NelvaroProcessor>();
    p->inputPath = tmp.path("short.wav");
    p->outputDir = tmp.path("out");
    p->analysisThreads = 4;
    p->onProgress = [&o](int percent, const std::string& s) { o.reports.emplace_back(percent, s); };
    p->onComplete = [&o](const ProcessResult& r) { o.result = r; };
    p->onError = [&o](const std::string& e) { o.error = e; };
    NelvaroProcessor& run = *p;
    p->networkControllerFactory = [look = std::move(look), &run](int count, int threads, const StopCheck& stop) {
        return make_controllers(count, threads, [&] {
            look(run);
            return stop();
        });
    };
    p->startThread();
    return p;
}

} // namespace

// The analysis waits for the network's controllers, whose making takes longer
// than the decoding. A stop at any moment of it ends the run after the
// making's step in progress, not after the whole making. Here every step of
// the making is slowed by 150 ms (unpacking a MiB of the model, loading it,
// creating an interpreter, allocating its tensors), so that the whole of it
// takes seconds.
TEST(NelvaroProcessor, AStopWhileTheNetworksControllersAreMadeWaitsForOneStepOnly)
{
    if (embedded_network().size == 0)
        GTEST_SKIP() << "no embedded network in this build";
    TempFolder tmp;
    constexpr int stepMs = 150;
    for (const int delayMs : {0, 2, 5, 10, 20, 35, 50, 70, 100})
    {
        auto looks = std::make_shared<std::atomic<int>>(0);
        Outcome o;
        auto p = startNetworkRun(tmp, o, [looks](NelvaroProcessor&) {
            ++*looks;
            juce::Thread::sleep(stepMs);
        });
        juce::Thread::sleep(delayMs);
        p->signalThreadShouldExit();
        const int looksAtStop = looks->load();
        const double t0 = juce::Time::getMillisecondCounterHiRes();
        p.reset();
        const double destroyMs = juce::Time::getMillisecondCounterHiRes() - t0;
        pumpPending();
        // The making ended at the look after the stop; the whole of it would
        // have taken over 20 looks (3 s).
        EXPECT_LE(looks->load(), looksAtStop + 1) << delayMs;
        EXPECT_LT(destroyMs, 1500.0) << delayMs;
        EXPECT_FALSE(o.result) << delayMs;
        EXPECT_FALSE(o.error) << delayMs;
        EXPECT_TRUE(o.reports.empty() || o.reports.back().first != 100) << delayMs;
    }
}

// The same with the stop at a chosen look of the making, where it builds the
// interpreters too: early in the unpacking, and at each step of the first and
// of the last controller (its model, its interpreter, its tensors). The looks
// before the stop go at full speed, those from it on are slowed by 150 ms.
TEST(NelvaroProcessor, AStopWhileTheInterpretersAreBuiltWaitsForOneStepOnly)
{
    if (embedded_network().size == 0)
        GTEST_SKIP() << "no embedded network in this build";
    // The looks of a whole making: the unpacking's, then three per controller.
    int whole = 0;
    {
        const CapturedDiagnostics diagnostics;
        ASSERT_EQ(make_controllers(4, 1,
                                   [&whole] {
                                       ++whole;
                                       return false;
                                   })
                      .size(),
                  4u);
    }
    ASSERT_GE(whole, 13);
    TempFolder tmp;
    constexpr int stepMs = 150;
    for (const int stopAt : {1, whole - 11, whole - 10, whole - 9, whole - 2, whole - 1, whole})
    {
        auto looks = std::make_shared<std::atomic<int>>(0);
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        Outcome o;
        auto p = startNetworkRun(tmp, o, [looks, stopped, stopAt](NelvaroProcessor& run) {
            const int look = ++*looks;
            if (look == stopAt)
            {
                run.signalThreadShouldExit();
                stopped->store(true);
            }
            if (look >= stopAt)
                juce::Thread::sleep(stepMs);
        });
        const auto giveUp = juce::Time::getMillisecondCounter() + 30000;
        while (!stopped->load() && juce::Time::getMillisecondCounter() < giveUp)
            juce::Thread::sleep(1);
        ASSERT_TRUE(stopped->load()) << stopAt;
        const double t0 = juce::Time::getMillisecondCounterHiRes();
        p.reset();
        const double destroyMs = juce::Time::getMillisecondCounterHiRes() - t0;
        pumpPending();
        // The look that saw the stop was the last; the rest of the making
        // would have taken (whole - stopAt) looks more, 150 ms each.
        EXPECT_EQ(looks->load(), stopAt) << stopAt;
        EXPECT_LT(destroyMs, 1000.0) << stopAt;
        EXPECT_FALSE(o.result) << stopAt;
        EXPECT_FALSE(o.error) << stopAt;
    }
}

// The memory check lets a file through, but an allocation fails later: here
// the floats that playback reads the working copy into, at the end of the
// run, or when a result is loaded. The error says that there is not enough
// memory, never "std::bad_alloc".
TEST(NelvaroProcessor, AnAllocationThatFailsIsReportedAsNotEnoughMemory)
{
    if (!ScopedAllocationFailure::active())
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    TempFolder tmp;
    constexpr int n = 100004;
    writeAudioFile(tmp.file("m.wav"), makeSignal(1, n, 44100), 1, 44100);
    // The bytes that juce::AudioBuffer::setSize takes for one channel of n
    // floats (n a multiple of 4): the channel list (16 bytes), the samples
    // and 32 more.
    constexpr std::size_t floatsBytes = n * sizeof(float) + 16 + 32;
    {
        NelvaroProcessor p;
        p.preparePlayback = true;
        const ScopedAllocationFailure failure(floatsBytes);
        const auto o = run(p, tmp.path("m.wav"), tmp.path("out"));
        EXPECT_GE(failure.failures(), 1);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, "Not enough memory to open the audio file: " + tmp.path("m.wav"));
    }

    // A result names the file the user opened; one without that name, its
    // working copy.
    ProcessResult result;
    result.wavPath = tmp.path("m.wav");
    result.numChannels = 1;
    result.sampleRate = 44100;
    result.numSamples = n;
    for (const std::string opened : {std::string("/music/take one.flac"), std::string()})
    {
        RealtimeNelvaro source;
        std::string error;
        result.inputPath = opened;
        {
            const ScopedAllocationFailure failure(floatsBytes);
            std::thread loading([&] { error = errorOf([&] { source.loadResult(result); }); });
            loading.join();
            EXPECT_GE(failure.failures(), 1);
        }
        EXPECT_EQ(error, "Not enough memory to open the audio file: " + (opened.empty() ? tmp.path("m.wav") : opened));
        EXPECT_EQ(source.getTotalLength(), 0);
    }
}

// The network's controllers run their delegate on one thread each, however
// many of them there are: a delegate of more threads keeps a pool whose
// threads the system may refuse to start, and such a pool never ends.
TEST(NelvaroProcessor, TheNetworksControllersRunTheirDelegateOnOneThreadEach)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("short.wav"), makeSignal(2, 30000, 44100), 2, 44100);
    for (const int threads : {1, 2, 0})
    {
        SCOPED_TRACE(threads);
        std::vector<std::pair<int, int>> asked; // (controllers, threads per controller)
        std::optional<ProcessResult> result;
        {
            NelvaroProcessor p;
            p.inputPath = tmp.path("short.wav");
            p.outputDir = tmp.path("out");
            p.analysisThreads = threads;
            p.onComplete = [&](const ProcessResult& r) { result = r; };
            p.networkControllerFactory = [&asked](int count, int threadsEach, const StopCheck&) {
                asked.emplace_back(count, threadsEach);
                std::vector<std::unique_ptr<IController>> controllers;
                for (int i = 0; i < count; ++i)
                    controllers.push_back(make_default_controller());
                return controllers;
            };
            p.startThread();
            ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, threads > 0 ? threads : std::min(availableCores(), 4));
        EXPECT_EQ(asked[0].second, 1);
    }
}
