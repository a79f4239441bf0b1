// Tests of RealtimeNelvaro: loading, playback rendering, seeking.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "pipeline/files/working_copy.h"
#include "pipeline/playback/realtime_source.h"
#include "realtime_fixtures.h"

namespace nelvaro {
namespace {

using test::activeSet;
using test::fixtureSample;
using test::play;
using test::TempFolder;
using test::transparentSet;
using test::writeFixture;

// Sample rate of every file made through fixture(); the resampled tests write their own files at
// other rates.
constexpr int rate = 44100;
// Slack for the processed path, where the engine only delays under transparentSet() but may shift
// a sample slightly; the original path is compared exactly, since fixtureSample() values survive
// the 16-bit WAV round trip unchanged.
constexpr float engineTolerance = 1.0e-4f;

// Two schedule entries: activeSet() from frame 0, then from frame 262144 a set with a 5 dB noise
// profile and a -3.5 dB threshold. Files of 300,000 frames reach the second entry; shorter files
// keep it as an entry past their end.
ParameterTimeline twoEntryTimeline()
{
    ParameterSet later = activeSet(5.0f);
    later.threshold_db = -3.5f;
    return {{0, activeSet()}, {262144, later}};
}

// Exact comparison over all num_parameters values of as_array(), with no tolerance, so any
// rounding drift in a stored schedule counts as a difference.
bool sameSet(const ParameterSet& a, const ParameterSet& b)
{
    for (std::size_t i = 0; i < num_parameters; ++i)
        if (a.as_array()[i] != b.as_array()[i])
            return false;
    return true;
}

// Checks every channel processor's schedule against the timeline, key by key and set by set, in
// iteration order. The size assertion runs first so that want never steps past expected.end(); as
// an ASSERT inside a void helper, it ends only this helper, not the calling test.
void expectScheduleEquals(const RealtimeNelvaro& source, const ParameterTimeline& expected)
{
    for (const auto& channel : source.getChannelProcessors())
    {
        ASSERT_EQ(channel.processor.parameters.size(), expected.size());
        auto want = expected.begin();
        for (const auto& entry : channel.processor.parameters)
        {
            EXPECT_EQ(entry.first, want->first);
            EXPECT_TRUE(sameSet(entry.second, want->second)) << "entry at " << entry.first;
            ++want;
        }
    }
}

// True only when every sample of every channel is exactly zero. Callers write a non-zero sample
// into the buffer first, so a block the source leaves untouched fails.
bool isSilent(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample(c, i) != 0.0f)
                return false;
    return true;
}

// Base fixture: each test gets its own temp folder, and fixture() writes a 44.1 kHz WAV of
// fixtureSample() frames there and returns the ProcessResult for it.
class RealtimeSourceTest : public ::testing::Test
{
protected:
    TempFolder scratch;

    // With the default name, a second call rewrites the same "working.wav" that the first call
    // wrote.
    ProcessResult fixture(int channels, int frames, ParameterTimeline timeline = {{0, transparentSet()}},
                          const char* name = "working.wav")
    {
        return writeFixture(scratch.file(name), channels, frames, rate, std::move(timeline));
    }
};

// --- loading and reset -------------------------------------------------------

class LoadChannelsTest : public RealtimeSourceTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(LoadChannelsTest, LoadsAudioEnginesAndScheduleOfEveryChannel)
{
    const int channels = GetParam();
    const ProcessResult result = fixture(channels, 3000, twoEntryTimeline());
    RealtimeNelvaro source;
    source.loadResult(result);

    EXPECT_TRUE(source.isLoaded());
    EXPECT_EQ(source.getNumChannels(), channels);
    EXPECT_EQ(source.getSampleRate(), rate);
    EXPECT_EQ(source.getTotalLength(), 3000);
    EXPECT_EQ(source.getNextReadPosition(), 0);
    ASSERT_EQ(source.getChannelProcessors().size(), static_cast<std::size_t>(channels));
    // Every engine holds the timeline unchanged (the strength is applied
    // only around each hop), and has rendered four hops ahead.
    expectScheduleEquals(source, result.timeline);
    // 1,024 samples for four hops means 256 frames per hop.
    for (const auto& channel : source.getChannelProcessors())
        EXPECT_EQ(channel.processor.sample_position, 1024);

    const auto& audio = source.getOriginalBuffer();
    ASSERT_EQ(audio.getNumChannels(), channels);
    ASSERT_EQ(audio.getNumSamples(), 3000);
    // Exact equality holds because fixtureSample() is already quantised to 16 bits.
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < 3000; n += 7)
            ASSERT_EQ(audio.getSample(c, n), fixtureSample(c, n)) << "channel " << c << " frame " << n;
}

// Mono, stereo and six-channel files.
INSTANTIATE_TEST_SUITE_P(Channels, LoadChannelsTest, ::testing::Values(1, 2, 6));

// Zero frames still counts as loaded; the 1.0 written into the output shows that the block is
// actively cleared, and the position stays at 0.
TEST_F(RealtimeSourceTest, ZeroFrameResultLoadsAndPlaysSilence)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 0));
    EXPECT_TRUE(source.isLoaded());
    EXPECT_EQ(source.getTotalLength(), 0);

    juce::AudioBuffer<float> out(2, 512);
    out.setSample(0, 0, 1.0f);
    source.getNextAudioBlock(juce::AudioSourceChannelInfo(out));
    EXPECT_TRUE(isSilent(out));
    EXPECT_EQ(source.getNextReadPosition(), 0);
}

TEST_F(RealtimeSourceTest, WorkingCopyShorterThanResultLeavesSilentTail)
{
    RealtimeNelvaro source;
    // A full file first, so that the buffer's memory is likely to be reused
    // with its samples still in it.
    source.loadResult(fixture(2, 1000));
    ProcessResult result = fixture(2, 600);
    // Declares 1,000 frames while the file holds 600. The buffer takes the declared length, and
    // frames 600 to 999 must be zero, not the first load's samples, which were non-zero fixture
    // values at those same frames.
    result.numSamples = 1000;
    source.loadResult(result);

    EXPECT_EQ(source.getTotalLength(), 1000);
    const auto& audio = source.getOriginalBuffer();
    ASSERT_EQ(audio.getNumSamples(), 1000);
    EXPECT_EQ(audio.getSample(1, 599), fixtureSample(1, 599));
    for (int c = 0; c < 2; ++c)
        for (int n = 600; n < 1000; ++n)
            ASSERT_EQ(audio.getSample(c, n), 0.0f) << c << " " << n;
}

TEST_F(RealtimeSourceTest, WorkingCopyWithMoreChannelsThanResultKeepsTheFirstOnes)
{
    ProcessResult result = fixture(6, 70000);
    // The file has six channels but the result declares two, so only channels 0 and 1 are kept.
    // The checks at frame 65,536 and at the last frame, 69,999, confirm that the whole length was
    // read for them.
    result.numChannels = 2;
    RealtimeNelvaro source;
    source.loadResult(result);

    const auto& audio = source.getOriginalBuffer();
    ASSERT_EQ(audio.getNumChannels(), 2);
    EXPECT_EQ(audio.getSample(1, 69999), fixtureSample(1, 69999));
    EXPECT_EQ(audio.getSample(0, 65536), fixtureSample(0, 65536));
}

TEST_F(RealtimeSourceTest, SecondLoadReplacesFirstAndDropsPendingSeek)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 50000, twoEntryTimeline(), "first.wav"));
    play(source, 2, 4096, 512);
    source.setNextReadPosition(20000); // stored while stopped, meant for the first file

    const ProcessResult second = fixture(1, 9000, {{0, transparentSet()}}, "second.wav");
    // Loading a second result discards the stored seek to 20,000: the position reads 0 and the
    // schedule is the second timeline.
    source.loadResult(second);
    EXPECT_EQ(source.getNumChannels(), 1);
    EXPECT_EQ(source.getTotalLength(), 9000);
    EXPECT_EQ(source.getNextReadPosition(), 0);
    expectScheduleEquals(source, second.timeline);

    // Playback starts at 0 of the new file, exactly like a fresh source.
    RealtimeNelvaro fresh;
    fresh.loadResult(second);
    // Both sources are played in identical 512-frame blocks and must match sample for sample, so
    // none of the first file's engine state or position carries over.
    const auto heard = play(source, 1, 4096, 512);
    const auto expected = play(fresh, 1, 4096, 512);
    for (int n = 0; n < 4096; ++n)
        ASSERT_EQ(heard.getSample(0, n), expected.getSample(0, n)) << "frame " << n;
    EXPECT_EQ(source.getNextReadPosition(), 4096);
}

TEST_F(RealtimeSourceTest, UnreadableWorkingCopyThrowsAndLeavesSourceEmptyButUsable)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 5000));

    ProcessResult broken = fixture(2, 5000);
    // Points the result at a file that was never written, while the earlier successful load is
    // still in the source.
    broken.wavPath = scratch.file("missing.wav").getFullPathName().toStdString();
    try
    {
        source.loadResult(broken);
        FAIL() << "loadResult did not throw";
    }
    catch (const std::runtime_error& error)
    {
        // The message is the fixed prefix followed by the full path.
        EXPECT_EQ(std::string(error.what()), "Failed to open audio file: " + broken.wavPath);
    }

    // A failed load leaves the source unloaded rather than keeping the previous file.
    EXPECT_FALSE(source.isLoaded());
    EXPECT_EQ(source.getTotalLength(), 0);
    EXPECT_EQ(source.getNumChannels(), 0);
    juce::AudioBuffer<float> out(2, 512);
    // Non-zero marker in channel 1 that the empty source must clear.
    out.setSample(1, 3, 0.5f);
    source.getNextAudioBlock(juce::AudioSourceChannelInfo(out));
    EXPECT_TRUE(isSilent(out));
    EXPECT_EQ(source.getNextReadPosition(), 0);

    // ... and the next result loads normally.
    source.loadResult(fixture(1, 3000, {{0, transparentSet()}}, "good.wav"));
    EXPECT_TRUE(source.isLoaded());
    EXPECT_EQ(source.getTotalLength(), 3000);
}

TEST_F(RealtimeSourceTest, InvalidCountsAreRejected)
{
    RealtimeNelvaro source;
    ProcessResult result = fixture(2, 1000);
    // A negative length is rejected and the source stays unloaded.
    result.numSamples = -5;
    EXPECT_THROW(source.loadResult(result), std::invalid_argument);
    EXPECT_FALSE(source.isLoaded());

    result = fixture(2, 1000);
    result.sampleRate = 0; // the engines refuse it
    EXPECT_THROW(source.loadResult(result), std::invalid_argument);
    EXPECT_FALSE(source.isLoaded());
    // After the second rejection the length is still 0.
    EXPECT_EQ(source.getTotalLength(), 0);
}

TEST_F(RealtimeSourceTest, ResetEngineEmptiesTheSourceButKeepsTheSwitch)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 5000));
    source.setPlayOriginal(true);
    play(source, 2, 2048, 512);
    // Reset after playing with the original switch on.
    source.resetEngine();

    EXPECT_FALSE(source.isLoaded());
    EXPECT_EQ(source.getTotalLength(), 0);
    EXPECT_EQ(source.getNextReadPosition(), 0);
    // The sample rate goes back to 0 along with the engines and the original buffer.
    EXPECT_EQ(source.getSampleRate(), 0);
    EXPECT_TRUE(source.getChannelProcessors().empty());
    EXPECT_EQ(source.getOriginalBuffer().getNumSamples(), 0);
    EXPECT_TRUE(isSilent(play(source, 2, 1024, 512)));

    // The original/processed switch survives: position 1,000 of the next
    // file plays original frame 232.
    source.loadResult(fixture(1, 5000, {{0, transparentSet()}}, "next.wav"));
    source.setNextReadPosition(1000);
    const auto out = play(source, 1, 16, 16);
    EXPECT_EQ(out.getSample(0, 0), fixtureSample(0, 232));
}

// --- playback ------------------------------------------------------------------

TEST_F(RealtimeSourceTest, ProcessedPathTrailsInputBy1536AndOriginalBy768)
{
    const int frames = 12000;
    RealtimeNelvaro processed;
    RealtimeNelvaro original;
    processed.loadResult(fixture(2, frames));
    original.loadResult(fixture(2, frames));
    original.setPlayOriginal(true);

    // Both sources play the full 12,000 frames in 512-frame blocks, so their positions end exactly
    // at frames.
    const auto p = play(processed, 2, frames, 512);
    const auto o = play(original, 2, frames, 512);
    EXPECT_EQ(processed.getNextReadPosition(), frames);
    EXPECT_EQ(original.getNextReadPosition(), frames);

    for (int c = 0; c < 2; ++c)
    {
        // The first 768 outputs are silent in both paths; processed outputs 768 to 1535 are not
        // checked.
        for (int a = 0; a < 768; ++a)
        {
            ASSERT_EQ(p.getSample(c, a), 0.0f) << "processed position " << a;
            ASSERT_EQ(o.getSample(c, a), 0.0f) << "original position " << a;
        }
        // Processed output a carries input a - 1536 within engineTolerance; for example, output
        // 2,000 carries input frame 464.
        for (int a = 1536; a < frames; ++a)
            ASSERT_NEAR(p.getSample(c, a), fixtureSample(c, a - 1536), engineTolerance) << "position " << a;
        // Original output a carries input a - 768 exactly.
        for (int a = 768; a < frames; ++a)
            ASSERT_EQ(o.getSample(c, a), fixtureSample(c, a - 768)) << "position " << a;
    }
}

TEST_F(RealtimeSourceTest, OutputChannelsTakeSourceChannelModuloCount)
{
    struct Case
    {
        int sourceChannels;
        int outputChannels;
    };
    // Mono to stereo duplicates channel 0, stereo to mono keeps only channel 0, and three to two
    // drops channel 2; each case runs in both paths.
    for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{3, 2}})
    {
        SCOPED_TRACE(::testing::Message() << c.sourceChannels << " -> " << c.outputChannels);
        for (const bool original : {false, true})
        {
            RealtimeNelvaro source;
            source.loadResult(fixture(c.sourceChannels, 6000));
            source.setPlayOriginal(original);
            const auto out = play(source, c.outputChannels, 6000, 512);
            // The path's delay; outputs before it are not checked.
            const int shift = original ? 768 : 1536;
            for (int j = 0; j < c.outputChannels; ++j)
                for (int a = shift; a < 6000; a += 5)
                    ASSERT_NEAR(out.getSample(j, a), fixtureSample(j % c.sourceChannels, a - shift), engineTolerance)
                        << "output channel " << j << " position " << a << (original ? " original" : " processed");
        }
    }
}

TEST_F(RealtimeSourceTest, BlockLargerThanTheRingsIsServedInFull)
{
    // The rings hold 8,192 samples; a first block of 20,000 frames is
    // rendered and served in pieces, exactly as small blocks would play it.
    for (const bool original : {false, true})
    {
        SCOPED_TRACE(original ? "original" : "processed");
        RealtimeNelvaro source;
        // activeSet() makes the gains move, so any difference in rendering order would show in the
        // output.
        source.loadResult(fixture(2, 50000, {{0, activeSet()}}));
        source.setPlayOriginal(original);
        juce::AudioBuffer<float> out(2, 20000);
        // A single call asks for 20,000 frames, more than twice the ring size.
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(out));
        EXPECT_EQ(source.getNextReadPosition(), 20000);

        RealtimeNelvaro reference;
        reference.loadResult(fixture(2, 50000, {{0, activeSet()}}));
        reference.setPlayOriginal(original);
        // The reference is a second source on the same file, played in 512-frame blocks; equality
        // must be exact.
        const auto expected = play(reference, 2, 20000, 512);
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < 20000; ++n)
                ASSERT_EQ(out.getSample(c, n), expected.getSample(c, n)) << "channel " << c << " frame " << n;

        // Playback continues seamlessly at 20,000.
        const auto next = play(source, 2, 1024, 512);
        // The continuation is compared on channel 0 only.
        const auto expectedNext = play(reference, 2, 1024, 512);
        for (int n = 0; n < 1024; ++n)
            ASSERT_EQ(next.getSample(0, n), expectedNext.getSample(0, n));
    }
}

TEST_F(RealtimeSourceTest, LargeBlockAtTheEndStopsAtTheEndOfFile)
{
    for (const bool original : {false, true})
    {
        SCOPED_TRACE(original ? "original" : "processed");
        RealtimeNelvaro source;
        source.loadResult(fixture(1, 30000));
        source.setPlayOriginal(original);
        // Starting at 3,000 in a 30,000-frame file, the 40,000-frame block can only play the first
        // 27,000 of its frames; the position stops at 30,000.
        source.setNextReadPosition(3000);
        juce::AudioBuffer<float> out(1, 40000);
        out.clear();
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(out));
        EXPECT_EQ(source.getNextReadPosition(), 30000);
        const int shift = original ? 768 : 1536;
        // Output i carries input 3,000 + i - shift; in the processed path, output 1,536 carries
        // input frame 3,000.
        for (int i = shift; i < 27000; i += 3)
            ASSERT_NEAR(out.getSample(0, i), fixtureSample(0, 3000 + i - shift), engineTolerance) << "position " << i;
        // Everything past the 27,000th frame must stay zero. The block was cleared beforehand, so
        // anything written there is detected.
        for (int i = 27000; i < 40000; ++i)
            ASSERT_EQ(out.getSample(0, i), 0.0f) << "past the end " << i;
    }
}

// The results screen plays the source through a juce::ResamplingAudioSource
// at the working copy's rate / the device's rate, which asks for about
// ratio x device block + 3 frames per device block: 8,919 for 192 kHz on a
// 44.1 kHz device with blocks of 2,048 frames, 35,669 for 768 kHz. Every
// frame asked for must be served, in both sounds: the device hears what the
// same resampler makes of the source's output played in small blocks.
struct ResampledCase
{
    // Sample rate written into the fixture WAV.
    int fileRate;
    // Rate handed to the resamplers' prepareToPlay.
    int deviceRate;
    // Frames per device block, used both for prepareToPlay and for each pulled block.
    int deviceBlock;
};

class ResampledPlaybackTest : public RealtimeSourceTest, public ::testing::WithParamInterface<ResampledCase>
{
};

TEST_P(ResampledPlaybackTest, DeviceBlocksHearEveryFrameInBothSounds)
{
    const ResampledCase c = GetParam();
    const int deviceBlocks = 5;
    const double ratio = static_cast<double>(c.fileRate) / c.deviceRate;
    // Enough frames for every device block plus 4,096 to spare. For 192 kHz on 44.1 kHz, ratio
    // 4.3537 gives ceil(44,582.3) = 44,583, plus 4,096 = 48,679 frames.
    const int frames = static_cast<int>(std::ceil(ratio * c.deviceBlock * deviceBlocks)) + 4096;
    const ProcessResult result = writeFixture(scratch.file("high_rate.wav"), 2, frames, c.fileRate, {{0, activeSet()}});

    for (const bool original : {false, true})
    {
        SCOPED_TRACE(original ? "original" : "processed");
        RealtimeNelvaro source;
        source.loadResult(result);
        source.setPlayOriginal(original);

        RealtimeNelvaro reference;
        reference.loadResult(result);
        reference.setPlayOriginal(original);
        // The reference output is the same file played by a second source in 512-frame blocks and
        // stored in a buffer; the MemoryAudioSource over it does not loop.
        juce::AudioBuffer<float> contiguous = play(reference, 2, frames, 512);
        juce::MemoryAudioSource memory(contiguous, false);

        // Two channels each; neither resampler owns the source it reads.
        juce::ResamplingAudioSource heard(&source, false, 2);
        juce::ResamplingAudioSource expected(&memory, false, 2);
        for (auto* resampler : {&heard, &expected})
        {
            resampler->setResamplingRatio(ratio);
            // Both resamplers read ratio source frames per device frame.
            resampler->prepareToPlay(c.deviceBlock, c.deviceRate);
        }

        juce::AudioBuffer<float> a(2, c.deviceBlock);
        juce::AudioBuffer<float> b(2, c.deviceBlock);
        for (int block = 0; block < deviceBlocks; ++block)
        {
            heard.getNextAudioBlock(juce::AudioSourceChannelInfo(a));
            expected.getNextAudioBlock(juce::AudioSourceChannelInfo(b));
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int n = 0; n < c.deviceBlock; ++n)
                    ASSERT_EQ(a.getSample(ch, n), b.getSample(ch, n))
                        << "device block " << block << " channel " << ch << " frame " << n;
                // From the second device block on, the reference must exceed 0.01 in magnitude, so
                // the comparison is not made over silence; the first block can still fall in the
                // delayed start.
                if (block > 0)
                    ASSERT_GT(b.getMagnitude(ch, 0, c.deviceBlock), 0.01f) << "the fixture sounds in every block";
            }
        }
        // Both sources must have been asked for the same number of frames.
        EXPECT_EQ(source.getNextReadPosition(), memory.getNextReadPosition());
        // The position must pass ratio × block × 5, the source frames the device consumed.
        EXPECT_GT(source.getNextReadPosition(), static_cast<juce::int64>(ratio * c.deviceBlock * deviceBlocks));
    }
}

// The last case also uses 8,192-frame device blocks at maxSourceSampleRate.
INSTANTIATE_TEST_SUITE_P(Rates, ResampledPlaybackTest,
                         ::testing::Values(ResampledCase{44100, 44100, 2048}, ResampledCase{96000, 44100, 2048},
                                           ResampledCase{192000, 44100, 2048}, ResampledCase{384000, 44100, 2048},
                                           ResampledCase{384000, 48000, 2048},
                                           ResampledCase{maxSourceSampleRate, 44100, 2048},
                                           ResampledCase{maxSourceSampleRate, 44100, 8192}),
                         [](const ::testing::TestParamInfo<ResampledCase>& info) {
                             // Builds names such as 192000On44100Block2048.
                             return std::to_string(info.param.fileRate) + "On" + std::to_string(info.param.deviceRate)
                                    + "Block" + std::to_string(info.param.deviceBlock);
                         });

TEST_F(RealtimeSourceTest, PlaybackStopsAtExactlyTheEndOfFile)
{
    // Lengths below, at and above the 768-frame delay; 1,536 is also exactly three 512-frame
    // blocks.
    for (const int frames : {1000, 1536, 300})
    {
        SCOPED_TRACE(frames);
        RealtimeNelvaro source;
        source.loadResult(fixture(1, frames));
        // The original path, so samples can be compared exactly.
        source.setPlayOriginal(true);
        const auto out = play(source, 1, 2048, 512);
        EXPECT_EQ(source.getNextReadPosition(), frames);
        for (int a = 0; a < 2048; ++a)
        {
            // Position a plays input a - 768 only while a is inside the file. For 1,000 frames,
            // outputs 768 to 999 carry inputs 0 to 231; for 300 frames, all output is silent. The
            // last 768 input frames are never heard.
            const float expected = (a >= 768 && a < frames) ? fixtureSample(0, a - 768) : 0.0f;
            ASSERT_EQ(out.getSample(0, a), expected) << "position " << a;
        }

        // A block at the end is silent and does not move the position.
        juce::AudioBuffer<float> more(2, 512);
        more.setSample(0, 0, 1.0f);
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(more));
        EXPECT_TRUE(isSilent(more));
        EXPECT_EQ(source.getNextReadPosition(), frames);
    }
}

TEST_F(RealtimeSourceTest, SeekRestartsEnginesAtTheNewPosition)
{
    // An odd position and 500-frame blocks, so neither lines up with the 512-frame blocks played
    // before the seek.
    const int p = 30001;
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 50000));
    play(source, 2, 4096, 512);

    source.setNextReadPosition(p);
    EXPECT_EQ(source.getNextReadPosition(), p);
    const auto out = play(source, 2, 6000, 500);
    EXPECT_EQ(source.getNextReadPosition(), p + 6000);
    for (int c = 0; c < 2; ++c)
    {
        // Right after the seek, the first 768 outputs are silent as on a fresh start; from 1,536
        // on, output i carries input p + i - 1536.
        for (int i = 0; i < 768; ++i)
            ASSERT_EQ(out.getSample(c, i), 0.0f) << "position " << p + i;
        for (int i = 1536; i < 6000; ++i)
            ASSERT_NEAR(out.getSample(c, i), fixtureSample(c, p + i - 1536), engineTolerance) << "position " << p + i;
    }
}

TEST_F(RealtimeSourceTest, SeekResultDoesNotDependOnWhatPlayedBefore)
{
    // Engines with state (smoothed gains, look-ahead) must restart cleanly,
    // and the schedule must give the set in force at the seek position.
    const ProcessResult result = fixture(2, 300000, twoEntryTimeline());
    RealtimeNelvaro a;
    RealtimeNelvaro b;
    a.loadResult(result);
    b.loadResult(result);
    // a plays from the start and b from 200,000, giving different engine histories before both
    // seek to 100,000.
    play(a, 2, 8192, 512);
    b.setNextReadPosition(200000);
    play(b, 2, 3000, 512);

    a.setNextReadPosition(100000);
    b.setNextReadPosition(100000);
    const auto outA = play(a, 2, 4096, 512);
    const auto outB = play(b, 2, 4096, 512);
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < 4096; ++n)
        {
            ASSERT_EQ(outA.getSample(c, n), outB.getSample(c, n)) << "frame " << n;
            peak = std::max(peak, std::abs(outA.getSample(c, n)));
        }
    // A peak above 0.01 shows the matching outputs are not just silence.
    EXPECT_GT(peak, 0.01f);
    // Seeking must not alter the stored schedule.
    expectScheduleEquals(a, result.timeline);
}

TEST_F(RealtimeSourceTest, NegativeSeekStartsAtZero)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 5000));
    source.setPlayOriginal(true);
    play(source, 1, 2048, 512);
    // A negative request is clamped to 0.
    source.setNextReadPosition(-100);
    EXPECT_EQ(source.getNextReadPosition(), 0);
    const auto out = play(source, 1, 1024, 512);
    // Original path: output 767 is still silent and output 768 is input frame 0.
    EXPECT_EQ(out.getSample(0, 767), 0.0f);
    EXPECT_EQ(out.getSample(0, 768), fixtureSample(0, 0));
}

TEST_F(RealtimeSourceTest, SeekPastTheEndIsSilentUntilMovedBack)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 5000));
    // Past the 5,000-frame end the position is kept, not clamped, and it does not advance while
    // the output is silent.
    source.setNextReadPosition(7000);
    EXPECT_TRUE(isSilent(play(source, 1, 1024, 512)));
    EXPECT_EQ(source.getNextReadPosition(), 7000);
    source.setNextReadPosition(0);
    // Back at 0, playback runs normally again.
    play(source, 1, 4096, 512);
    EXPECT_EQ(source.getNextReadPosition(), 4096);
}

TEST_F(RealtimeSourceTest, SeekStoredDuringABlockWins)
{
    // The audio thread serves large blocks back to back, so most seeks land
    // while it is inside a block. Whenever a seek lands, playback must go on
    // from the position asked for: the position then moves from there in
    // whole blocks.
    const int block = 4096;
    RealtimeNelvaro source;
    // 2,000,000 frames keep the last target, 10,007 + 39 × 31,013 = 1,219,514, plus a few blocks
    // far from the end.
    source.loadResult(fixture(2, 2'000'000));

    std::atomic<bool> running{true};
    std::atomic<int> blocksServed{0};
    // Audio thread: serves 4,096-frame blocks back to back while the main thread seeks.
    std::thread audio([&] {
        juce::AudioBuffer<float> out(2, block);
        while (running.load())
        {
            source.getNextAudioBlock(juce::AudioSourceChannelInfo(out));
            blocksServed.fetch_add(1);
        }
    });

    // Failures are counted rather than asserted inside the loop, so the loop always reaches
    // join(); destroying a joinable std::thread calls std::terminate.
    int failures = 0;
    for (int trial = 0; trial < 40; ++trial)
    {
        // Targets lie 31,013 frames apart and the sleep varies, so the seeks land at different
        // points inside blocks.
        const std::int64_t target = 10007 + static_cast<std::int64_t>(trial) * 31013;
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 37 * trial));
        source.setNextReadPosition(target);
        // Counting from after the seek, three more served blocks mean at least two blocks started
        // after the seek was stored.
        const int seen = blocksServed.load();
        while (blocksServed.load() < seen + 3)
            std::this_thread::yield();
        const std::int64_t position = source.getNextReadPosition();
        // A position passes when it equals the target plus whole blocks; for trial 1, target
        // 41,020, it reads 49,212 after two blocks.
        if (position < target || (position - target) % block != 0)
            ++failures;
    }
    running.store(false);
    audio.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(RealtimeSourceTest, StrengthChangeAffectsOnlyHopsRenderedAfterIt)
{
    const ProcessResult result = fixture(2, 40000, {{0, activeSet(15.0f)}});
    RealtimeNelvaro steady;
    RealtimeNelvaro changed;
    steady.loadResult(result);
    changed.loadResult(result);

    // In steady state every 512-frame block leaves 256 rendered samples.
    const auto before = play(steady, 2, 8 * 512, 512);
    // Both sources play identically before the change.
    const auto beforeChanged = play(changed, 2, 8 * 512, 512);
    for (int n = 0; n < 8 * 512; ++n)
        ASSERT_EQ(before.getSample(0, n), beforeChanged.getSample(0, n));

    // Only changed gets the 12 dB strength.
    changed.setStrengthDb(12.0f);
    const auto a = play(steady, 2, 4096, 512);
    const auto b = play(changed, 2, 4096, 512);
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < 256; ++n)
            ASSERT_EQ(a.getSample(c, n), b.getSample(c, n)) << "already rendered sample " << n;
    float difference = 0.0f;
    // From sample 256 on, channel 0 must differ by more than 0.001 somewhere.
    for (int n = 256; n < 4096; ++n)
        difference = std::max(difference, std::abs(a.getSample(0, n) - b.getSample(0, n)));
    EXPECT_GT(difference, 1.0e-3f);

    // The schedules are back to the timeline's exact values after each hop.
    expectScheduleEquals(changed, result.timeline);
}

TEST_F(RealtimeSourceTest, StrengthKeepsSchedulesExactOverLongPlayback)
{
    ParameterTimeline timeline = twoEntryTimeline();
    // Writes into the entry keyed 131,072, which lies between twoEntryTimeline's two keys.
    timeline[131072].threshold_db = 0.1f; // values that do not survive x + s - s
    timeline[131072].noise_profile_db.fill(3.3f);
    const ProcessResult result = fixture(1, 300000, timeline);
    RealtimeNelvaro source;
    source.loadResult(result);
    // Strength is set before playback, so every hop over the 300,000 frames applies it and removes
    // it.
    source.setStrengthDb(7.3f);
    // After the whole file in 2,048-frame blocks, the schedules must still equal the timeline
    // exactly under sameSet().
    play(source, 1, 300000, 2048);
    expectScheduleEquals(source, result.timeline);
}

} // namespace
} // namespace nelvaro
