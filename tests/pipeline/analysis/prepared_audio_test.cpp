// Reading a working copy for playback away from the message thread: the
// 16-bit reader against the framework's, prepareAudio's channel and length
// rules, its threads and its stop check, and RealtimeNelvaro taking prepared
// audio over without reading the file.

#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/files/wav16_file.h"
#include "pipeline/playback/realtime_source.h"

#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/playback/realtime_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {
namespace {

using test::Bytes;
using test::TempFolder;

// The samples the framework's reader delivers for the whole file: what a
// working copy read for playback must equal bit for bit.
std::vector<std::vector<float>> readByFramework(const std::string& path)
{
    // Opened fresh on each call, so every test compares against the framework's reading of the
    // file as it stands on disk, independent of Wav16File and prepareAudio.
    AudioFileReader reader(path);
    const int channels = reader.getNumChannels();
    // The reported length is narrowed to int and sizes every plane; the largest file here has
    // about nine million frames.
    const auto frames = static_cast<int>(reader.getLengthInFrames());
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels),
                                           std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float*> pointers;
    for (auto& p : planes)
        pointers.push_back(p.data());
    // The planes start as zeros, so a short read fails here and leaves silence, not stale values,
    // in the tail that later comparisons see.
    EXPECT_EQ(reader.readPlanar(pointers.data(), frames), frames);
    return planes;
}

// Bit-for-bit equal (0.0f and -0.0f differ).
void expectSameBits(const float* actual, const float* expected, int n, const std::string& what)
{
    // Compares each sample with memcmp rather than ==, so the sign of a zero and a NaN's bits both
    // count.
    for (int i = 0; i < n; ++i)
        if (std::memcmp(actual + i, expected + i, sizeof(float)) != 0)
        {
            ADD_FAILURE() << what << ": sample " << i << " is " << actual[i] << ", expected " << expected[i];
            // Only the first differing sample is reported; a shifted plane would otherwise add one
            // failure per sample.
            return;
        }
}

// Compares with != 0.0f, so -0.0f passes as silence here, unlike in expectSameBits.
void expectSilent(const float* samples, int n, const std::string& what)
{
    for (int i = 0; i < n; ++i)
        if (samples[i] != 0.0f)
        {
            ADD_FAILURE() << what << ": sample " << i << " is " << samples[i];
            return;
        }
}

TEST(Wav16FileTest, ReadsEverySampleValueAsTheFrameworkDoes)
{
    TempFolder folder("nelvaro_wav16");
    for (const int channels : {1, 2, 3, 6})
    {
        SCOPED_TRACE(channels);
        const int frames = 70001; // more than one read of 65,536 frames, and odd
        const auto file = folder.file("all " + std::to_string(channels) + ".wav");
        // A 16-bit PCM WAV at 44,100 Hz, built byte by byte by the fixtures rather than by the
        // framework's writer.
        test::writeBytes(file, test::wavFile({test::fmtChunk(1, channels, 44100, 16),
                                              test::dataChunk(test::every16BitValue(frames, channels))}));
        const auto path = file.getFullPathName().toStdString();
        // The framework's reading is the reference that each Wav16File read below must match bit
        // for bit.
        const auto expected = readByFramework(path);

        const Wav16File wav(path);
        ASSERT_TRUE(wav.isReadable());
        EXPECT_EQ(wav.getNumChannels(), channels);
        EXPECT_EQ(wav.getLengthInFrames(), frames);

        // The whole file in one read, and a part read at an odd offset.
        std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(frames, 9.0f));
        std::vector<float*> pointers;
        for (auto& p : planes)
            pointers.push_back(p.data());
        // The planes were prefilled with 9.0f, so any frame the reader leaves unwritten fails the
        // bit comparison; the call returns the number of frames it read.
        EXPECT_EQ(wav.read(pointers.data(), channels, 0, frames), frames);
        for (int c = 0; c < channels; ++c)
            expectSameBits(planes[static_cast<std::size_t>(c)].data(), expected[static_cast<std::size_t>(c)].data(),
                           frames, "channel " + std::to_string(c));

        // Past the end: the frames that exist, then zeros.
        EXPECT_EQ(wav.read(pointers.data(), 1, frames - 10, 30), 10);
        // Asks for 30 frames into channel 0 only, starting 10 before the end; just 10 exist, and
        // they must equal the framework's last ten.
        expectSameBits(planes[0].data(), expected[0].data() + frames - 10, 10, "the last frames");
        // These 20 samples still hold file data from the whole read above, so this checks that the
        // reader writes zeros past the end rather than leaving the buffer as it was.
        expectSilent(planes[0].data() + 10, 20, "past the end");
    }
}

TEST(Wav16FileTest, LeavesEveryOtherFileToTheDecoder)
{
    TempFolder folder("nelvaro_wav16");
    const struct
    {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"24-bit", test::wavFile({test::fmtChunk(1, 2, 44100, 24), test::dataChunk(test::pcmData(100, 2, 3))})},
        {"float", test::wavFile({test::fmtChunk(3, 2, 44100, 32), test::dataChunk(test::pcmData(100, 2, 4))})},
        {"8-bit", test::wavFile({test::fmtChunk(1, 1, 44100, 8), test::dataChunk(test::pcmData(100, 1, 1))})},
        {"AIFF", test::aiffFile({test::commChunk(1, 100, 16, 44100), test::ssndChunk(test::pcmData(100, 1, 2, true))})},
        {"text", Bytes{'n', 'o', 't', 'e', 's'}},
    };
    // Every case is named .wav whatever its bytes, so AIFF data and plain text must be refused by
    // content, not by extension; 24-bit, float and 8-bit WAV files are refused too, leaving them
    // to the decoder.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = folder.file(std::string(c.name) + ".wav");
        test::writeBytes(file, c.bytes);
        EXPECT_FALSE(Wav16File(file.getFullPathName().toStdString()).isReadable());
    }
    // A file that does not exist is reported as unreadable rather than through an exception.
    EXPECT_FALSE(Wav16File(folder.path("missing.wav")).isReadable());
}

struct LoadCase
{
    const char* name;
    int fileChannels;
    int bitsPerSample;
    int fileFrames;     // frames present
    int declaredFrames; // frames the header claims
    // The channels and frames asked of prepareAudio, set apart from the file's own so that
    // padding, truncation and dropped channels can be tested.
    int resultChannels;
    int resultFrames;
};

// Whatever the file, prepareAudio delivers what reading it with the
// framework's reader gives: the result's channels and frames, the file's
// samples where it has them and silence elsewhere.
TEST(PrepareAudioTest, DeliversTheResultsChannelsAndFramesAsTheFrameworkReadsThem)
{
    // The cases cover files with more or fewer channels and frames than asked, a header that
    // claims more frames than the file holds, 24-bit data read through the decoder, and results
    // with no frames or no channels.
    const LoadCase cases[] = {
        {"stereo", 2, 16, 100000, 100000, 2, 100000},
        {"mono", 1, 16, 70000, 70000, 1, 70000},
        {"six channels", 6, 16, 30000, 30000, 6, 30000},
        {"more channels in the file", 3, 16, 20000, 20000, 2, 20000},
        {"fewer channels in the file", 1, 16, 20000, 20000, 2, 20000},
        {"a shorter file", 2, 16, 50000, 50000, 2, 80000},
        {"a longer file", 2, 16, 80000, 80000, 2, 50000},
        {"a cut file", 2, 16, 40000, 90000, 2, 90000},
        {"24-bit, through the decoder", 2, 24, 30000, 30000, 2, 30000},
        {"24-bit with fewer channels", 1, 24, 30000, 30000, 2, 40000},
        {"no frames", 2, 16, 0, 0, 2, 0},
        {"no channels", 2, 16, 1000, 1000, 0, 1000},
    };
    TempFolder folder("nelvaro_prepare");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = folder.file(std::string(c.name) + ".wav");
        // Bytes per sample: 2 for the 16-bit cases, 3 for the 24-bit ones.
        const int bytes = c.bitsPerSample / 8;
        const auto samples = c.bitsPerSample == 16 ? test::every16BitValue(c.fileFrames, c.fileChannels)
                                                   : test::pcmData(c.fileFrames, c.fileChannels, bytes);
        // The data chunk's declared size in bytes. For "a cut file" it is 90,000 × 2 × 2 =
        // 360,000, while only 40,000 × 2 × 2 = 160,000 bytes follow.
        const auto declared = static_cast<std::uint32_t>(c.declaredFrames * c.fileChannels * bytes);
        test::writeBytes(file, test::wavFile({test::fmtChunk(1, c.fileChannels, 44100, c.bitsPerSample),
                                              test::dataChunk(samples, declared)}));
        const auto path = file.getFullPathName().toStdString();
        const auto expected = readByFramework(path);

        // Reads the file into a buffer of exactly the channels and frames asked for, whatever the
        // file holds.
        const PreparedAudio prepared = prepareAudio(path, c.resultChannels, 44100, c.resultFrames);
        EXPECT_FALSE(prepared.stopped);
        // scheduled stays false until scheduleTimeline runs, and this test never calls it.
        EXPECT_FALSE(prepared.scheduled);
        ASSERT_EQ(prepared.audio.getNumChannels(), c.resultChannels);
        ASSERT_EQ(prepared.audio.getNumSamples(), c.resultFrames);
        // One engine per result channel, so the "no channels" case has none.
        ASSERT_EQ(prepared.engines.size(), static_cast<std::size_t>(c.resultChannels));
        // The frames that can match the file. For "a shorter file", min(50,000, 80,000) = 50,000
        // must match and the other 30,000 must be silent; for "a longer file", the file's last
        // 30,000 frames are dropped.
        const int present = std::min(c.fileFrames, c.resultFrames);
        for (int ch = 0; ch < c.resultChannels; ++ch)
        {
            const float* got = prepared.audio.getReadPointer(ch);
            const std::string what = "channel " + std::to_string(ch);
            // Result channels past the file's count are silent; with "more channels in the file",
            // the third file channel is never compared.
            if (ch < c.fileChannels)
            {
                expectSameBits(got, expected[static_cast<std::size_t>(ch)].data(), present, what);
                // For "a cut file", present is 40,000, so the 50,000 frames the header promised
                // but the file lacks must be zeros.
                expectSilent(got + present, c.resultFrames - present, what + " after the file's end");
            }
            else
            {
                expectSilent(got, c.resultFrames, what + ", which the file lacks");
            }
        }
    }
}

// A working copy of several 16 MiB parts is read by several threads; every
// part lands where it belongs.
TEST(PrepareAudioTest, ALongWorkingCopyReadOnSeveralThreadsEqualsTheFrameworksReading)
{
    TempFolder folder("nelvaro_prepare");
    const int frames = 9 * 1000 * 1000 + 123; // 36 MB of stereo: three parts
    // Only the working copy's path is used here; the one-entry timeline does not matter to
    // reading.
    const auto result = test::writeFixture(folder.file("long.wav"), 2, frames, 44100, {{0, ParameterSet{}}});
    const auto expected = readByFramework(result.wavPath);

    // The whole length is compared at once, so a part that landed at the wrong offset or was left
    // unread breaks the comparison at that part's first sample.
    const PreparedAudio prepared = prepareAudio(result.wavPath, 2, 44100, frames);
    for (int c = 0; c < 2; ++c)
        expectSameBits(prepared.audio.getReadPointer(c), expected[static_cast<std::size_t>(c)].data(), frames,
                       "channel " + std::to_string(c));
}

TEST(PrepareAudioTest, AStopEndsTheReadingAndSaysSo)
{
    TempFolder folder("nelvaro_prepare");
    const int frames = 9 * 1000 * 1000;
    // An empty timeline is enough, since only the working copy that writeFixture writes is read.
    const auto wav16 = test::writeFixture(folder.file("long.wav"), 2, frames, 44100, {});
    const auto file24 = folder.file("long24.wav");
    // A 24-bit file of 400,000 frames, so the same stop check is also tried on the decoder's path.
    test::writeBytes(file24,
                     test::wavFile({test::fmtChunk(1, 2, 44100, 24), test::dataChunk(test::pcmData(400000, 2, 3))}));

    for (const auto& path : {wav16.wavPath, file24.getFullPathName().toStdString()})
    {
        SCOPED_TRACE(path);
        std::atomic<int> looks{0};
        // The check answers true from its fourth look on; the counter is atomic because the
        // reading threads call the check concurrently.
        const PreparedAudio prepared = prepareAudio(path, 2, 44100, frames, [&] { return ++looks > 3; });
        EXPECT_TRUE(prepared.stopped);
        // Each reading thread ends at its next look.
        EXPECT_LT(looks.load(), 12);

        // Without a stop the same file is read to its end.
        EXPECT_FALSE(prepareAudio(path, 2, 44100, 1000, [] { return false; }).stopped);
    }
}

TEST(PrepareAudioTest, AMissingWorkingCopyFailsBeforeAnyMemoryIsTaken)
{
    TempFolder folder("nelvaro_prepare");
    const auto path = folder.path("gone.wav");
    try
    {
        // Two channels of 2^31 - 1 frames would not fit: the file is looked
        // at first.
        prepareAudio(path, 2, 44100, 2147483647);
        // Reached only if prepareAudio returned instead of throwing.
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "Failed to open audio file: " + path);
    }
    // A negative channel count is refused with std::invalid_argument rather than with the open
    // error.
    EXPECT_THROW(prepareAudio(path, -1, 44100, 10), std::invalid_argument);
}

TEST(PrepareAudioTest, SchedulingGivesEveryEngineTheWholeTimeline)
{
    TempFolder folder("nelvaro_prepare");
    // A second set differing from activeSet in two values. It is used at both later keys, so equal
    // neighbouring entries must still be kept apart.
    ParameterSet later = test::activeSet(5.0f);
    later.threshold_db = -2.0f;
    // Three keys, at 0, 262,144 and 524,288 frames, all within the 600,000-frame file.
    const ParameterTimeline timeline{{0, test::activeSet()}, {262144, later}, {524288, later}};
    const auto result = test::writeFixture(folder.file("w.wav"), 3, 600000, 48000, timeline);

    PreparedAudio prepared = prepareAudio(result.wavPath, 3, 48000, 600000);
    // Scheduling puts the timeline into the prepared audio and into every engine's processor
    // parameters, and marks the prepared audio scheduled.
    scheduleTimeline(prepared, timeline);
    EXPECT_TRUE(prepared.scheduled);
    EXPECT_TRUE(sameTimeline(prepared.timeline, timeline));
    for (const auto& engine : prepared.engines)
    {
        ASSERT_EQ(engine.processor.parameters.size(), timeline.size());
        EXPECT_TRUE(sameTimeline(engine.processor.parameters, timeline));
    }

    // sameTimeline must tell a changed value and a missing key from equality, or the checks above
    // would prove nothing.
    ParameterTimeline other = timeline;
    other[262144].ratio += 1.0f;
    EXPECT_FALSE(sameTimeline(other, timeline));
    other = timeline;
    other.erase(524288);
    EXPECT_FALSE(sameTimeline(other, timeline));
}

// The source takes prepared audio over: nothing is read (the working copy may
// be gone), the audio and engines are those prepared, and the result's
// prepared audio is left empty, so a second load of it reads the file.
TEST(RealtimePreparedLoadTest, PreparedAudioIsTakenOverWithoutReadingTheFile)
{
    TempFolder folder("nelvaro_prepare");
    ProcessResult result = test::writeFixture(folder.file("w.wav"), 2, 300000, 44100, {{0, test::activeSet()}});
    // A source that reads the working copy itself; it is the reference for both the samples and
    // playback.
    RealtimeNelvaro reference;
    reference.loadResult(result);

    auto prepared = std::make_shared<PreparedAudio>(prepareAudio(result.wavPath, 2, 44100, 300000));
    scheduleTimeline(*prepared, result.timeline);
    // Remembered so that the check below can show the source holds this very memory.
    const float* audio = prepared->audio.getReadPointer(0);
    result.preparedAudio = prepared;
    // With the working copy deleted, any read of it by loadResult would fail, so a successful load
    // proves the prepared audio was used.
    ASSERT_TRUE(folder.file("w.wav").deleteFile());

    RealtimeNelvaro source;
    source.loadResult(result);
    ASSERT_TRUE(source.isLoaded());
    EXPECT_EQ(source.getOriginalBuffer().getReadPointer(0), audio) << "the audio was moved, not copied";
    EXPECT_EQ(source.getTotalLength(), 300000);
    EXPECT_TRUE(sameTimeline(source.getTimeline(), result.timeline));
    for (int c = 0; c < 2; ++c)
        expectSameBits(source.getOriginalBuffer().getReadPointer(c), reference.getOriginalBuffer().getReadPointer(c),
                       300000, "channel " + std::to_string(c));
    for (const auto& engine : source.getChannelProcessors())
        EXPECT_TRUE(sameTimeline(engine.processor.parameters, result.timeline));

    // It plays as a source that read the file itself.
    const auto played = test::play(source, 2, 20000, 512);
    const auto expected = test::play(reference, 2, 20000, 512);
    for (int c = 0; c < 2; ++c)
        expectSameBits(played.getReadPointer(c), expected.getReadPointer(c), 20000,
                       "played channel " + std::to_string(c));

    // Taking the audio over leaves the prepared audio empty: no channels, no engines, and not
    // scheduled.
    EXPECT_EQ(prepared->audio.getNumChannels(), 0);
    EXPECT_TRUE(prepared->engines.empty());
    EXPECT_FALSE(prepared->scheduled);
    // The emptied prepared audio is no longer scheduled and so is not used; the load falls back to
    // the deleted file and throws.
    EXPECT_THROW(source.loadResult(result), std::runtime_error) << "taken once; the file is gone";
    // A failed load leaves the source unloaded rather than keeping the audio it held before.
    EXPECT_FALSE(source.isLoaded());
}

// Prepared audio that does not belong to the result as it stands is left
// alone and the working copy is read instead.
TEST(RealtimePreparedLoadTest, PreparedAudioThatDoesNotMatchTheResultIsNotUsed)
{
    TempFolder folder("nelvaro_prepare");
    const ProcessResult base = test::writeFixture(folder.file("w.wav"), 2, 50000, 44100, {{0, test::activeSet()}});
    // Same channels, length and rate as w.wav but a different path, so in that case only the path
    // differs.
    const auto other = test::writeFixture(folder.file("other.wav"), 2, 50000, 44100, {});

    const struct
    {
        const char* name;
        std::function<void(PreparedAudio&, ProcessResult&)> change;
    } cases[] = {
        {"not scheduled", [](PreparedAudio& p, ProcessResult&) { p.scheduled = false; }},
        {"stopped", [](PreparedAudio& p, ProcessResult&) { p.stopped = true; }},
        {"another timeline", [](PreparedAudio&, ProcessResult& r) { r.timeline[0].ratio = 2.0f; }},
        {"another working copy", [&](PreparedAudio&, ProcessResult& r) { r.wavPath = other.wavPath; }},
        {"another length", [](PreparedAudio&, ProcessResult& r) { r.numSamples = 40000; }},
        {"another rate", [](PreparedAudio&, ProcessResult& r) { r.sampleRate = 48000; }},
        {"another channel count", [](PreparedAudio&, ProcessResult& r) { r.numChannels = 1; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessResult result = base;
        // A fresh prepared copy for each case, scheduled with the base timeline before the case's
        // one change is made.
        auto prepared = std::make_shared<PreparedAudio>(prepareAudio(base.wavPath, 2, 44100, 50000));
        scheduleTimeline(*prepared, base.timeline);
        c.change(*prepared, result);
        result.preparedAudio = prepared;

        RealtimeNelvaro source;
        // Each change makes the prepared audio fail to match, so the source reads result.wavPath
        // instead.
        source.loadResult(result);
        // The prepared audio was neither taken over nor emptied.
        EXPECT_EQ(prepared->audio.getNumSamples(), 50000) << "left where it was";
        // The source follows the result, not the prepared audio: 40,000 frames for "another
        // length" and 48,000 Hz for "another rate".
        EXPECT_EQ(source.getTotalLength(), result.numSamples);
        EXPECT_EQ(source.getSampleRate(), result.sampleRate);
        EXPECT_EQ(source.getNumChannels(), result.numChannels);
        EXPECT_TRUE(sameTimeline(source.getTimeline(), result.timeline));
        const auto expected = readByFramework(result.wavPath);
        // Only the frames both hold are compared: 40,000 for "another length", 50,000 otherwise.
        expectSameBits(source.getOriginalBuffer().getReadPointer(0), expected[0].data(),
                       std::min(result.numSamples, static_cast<int>(expected[0].size())), "channel 0");
    }
}

} // namespace
} // namespace nelvaro
