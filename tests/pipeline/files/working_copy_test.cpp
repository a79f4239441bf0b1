#include "pipeline/decoding/audio_source.h"
#include "pipeline/decoding/header_check.h"
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/files/wav_file_writer.h"
#include "pipeline/files/working_copy.h"
#include "support/small_disk.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"
#include "tests/pipeline/synthetic_reader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

std::string decodeError(juce::AudioFormatReader& r, const std::string& in, const std::string& out)
{
    try
    {
        decodeToWorkingCopy(r, in, out);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(no exception)";
}

std::vector<float> readAll(const std::string& path, int channels)
{
    AudioFileReader reader(path);
    std::vector<float> all, block(static_cast<std::size_t>(channels) * 65536);
    for (;;)
    {
        const int n = reader.readInterleaved(block.data(), 65536);
        if (n == 0)
            break;
        all.insert(all.end(), block.begin(), block.begin() + static_cast<long>(n) * channels);
    }
    return all;
}

} // namespace

TEST(WorkingCopyPath, StemsAndJoins)
{
    struct Case
    {
        const char* input;
        const char* stem;
    };
    const Case cases[] = {
        { "/home/u/Music/Take 3.final.flac", "Take 3.final" },
        { "/home/u/Music/notes", "notes" },
        { "/rec/voice.", "voice" },
        { "/rec/.mp3", ".mp3" },
        { "/rec/.hidden.wav", ".hidden" },
        { "/rec/..", ".." },
        { "/rec/.", "." },
        { "/rec/...", ".." },
        { "/rec/..wav", "." },
        { "a.b.wav", "a.b" },
        { "plain", "plain" },
        { "/dir.with.dots/name", "name" },
        { "/dir.with.dots/", "" },
        { "/music/back\\slash.mp3", "back\\slash" }, // a backslash is part of a Linux file name
        { "/music/Ünïcødé tråck.mp3", "Ünïcødé tråck" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileStem(c.input), c.stem) << c.input;

    EXPECT_EQ(workingCopyPath("/in/a.b.wav", "/t/x1"), "/t/x1/a.b.wav");
    EXPECT_EQ(workingCopyPath("/in/a.b.wav", "/t/x1/"), "/t/x1/a.b.wav");
    EXPECT_EQ(workingCopyPath("/in/..", "/t/x1"), "/t/x1/...wav");
    EXPECT_EQ(workingCopyPath("/in/notes", "/t"), "/t/notes.wav");
    // The working copy always lands directly inside the folder.
    for (const auto& c : cases)
    {
        const juce::File f(juce::String::fromUTF8(workingCopyPath(c.input, "/t/x1").c_str()));
        EXPECT_EQ(f.getParentDirectory().getFullPathName(), "/t/x1") << c.input;
    }
}

TEST(WorkingCopy, IntegerAndNearIntegerRatesAreCopiedFrameForFrame)
{
    TempFolder tmp;
    for (double rate : { 44100.0, 22050.004, 47999.996 + 0.005 })
    {
        SyntheticReader src(rate, 2, 70000, 70000);
        const auto info = decodeToWorkingCopy(src, "in", tmp.path("c.wav"));
        EXPECT_EQ(info.sampleRate, static_cast<int>(rate));
        EXPECT_EQ(info.numChannels, 2);
        EXPECT_EQ(info.numSamples, 70000);
        EXPECT_FALSE(info.truncated);
        AudioFileReader back(tmp.path("c.wav"));
        EXPECT_EQ(back.getSampleRate(), static_cast<int>(rate));
        const auto all = readAll(tmp.path("c.wav"), 2);
        ASSERT_EQ(all.size(), 140000u);
        for (std::int64_t f : { 0, 1, 65535, 65536, 69999 })
            for (int c = 0; c < 2; ++c)
                EXPECT_NEAR(all[static_cast<std::size_t>(f * 2 + c)], SyntheticReader::value(f, c), 1.0 / 32768) << f;
    }
}

TEST(WorkingCopy, FractionalRatesAreResampledToTheIntegerRate)
{
    TempFolder tmp;
    SyntheticReader src(44100.5, 1, 200000, 200000);
    const auto info = decodeToWorkingCopy(src, "in", tmp.path("f.wav"));
    EXPECT_EQ(info.sampleRate, 44100);
    const auto expected = static_cast<int>(std::ceil(200000.0 / (44100.5 / 44100.0)));
    EXPECT_EQ(info.numSamples, expected); // 199,998
    AudioFileReader back(tmp.path("f.wav"));
    EXPECT_EQ(back.getLengthInFrames(), expected);
    EXPECT_EQ(back.getSampleRate(), 44100.0);

    // The rate is truncated, not rounded: 47,999.995 Hz becomes 47,999 Hz.
    SyntheticReader near(47999.995, 1, 1000, 1000);
    EXPECT_EQ(decodeToWorkingCopy(near, "in", tmp.path("g.wav")).sampleRate, 47999);
}

TEST(WorkingCopy, FramesThatTheDecoderCannotDeliverAreLeftOut)
{
    TempFolder tmp;
    struct Case
    {
        double rate;
        std::int64_t declared, real;
    };
    // Doubled lengths as the framework's MP3 decoder reports them, a real end
    // inside the first block, exactly on a block boundary, and nothing at all.
    const Case cases[] = { { 22050, 200000, 100000 }, { 24000, 131072 * 2, 131072 }, { 16000, 50000, 1234 },
                           { 22050, 100, 0 }, { 44100.5, 200000, 100000 } };
    for (const auto& c : cases)
    {
        SyntheticReader src(c.rate, 2, c.declared, c.real);
        const auto info = decodeToWorkingCopy(src, "in", tmp.path("t.wav"));
        const std::int64_t expected =
            c.rate == std::floor(c.rate) ? c.real : static_cast<std::int64_t>(std::ceil(c.real / (c.rate / std::floor(c.rate))));
        EXPECT_EQ(info.numSamples, expected) << c.real;
        EXPECT_TRUE(info.truncated);
        const auto all = readAll(tmp.path("t.wav"), 2);
        ASSERT_EQ(static_cast<std::int64_t>(all.size()), expected * 2);
        if (c.rate == std::floor(c.rate) && c.real > 0)
        {
            // No silent tail: the last frame is real audio.
            EXPECT_NEAR(all[all.size() - 2], SyntheticReader::value(c.real - 1, 0), 1.0 / 32768);
        }
    }
}

TEST(WorkingCopy, SourcesOutsideTheLimitsFailClearly)
{
    TempFolder tmp;
    const std::string out = tmp.path("x.wav");
    struct Case
    {
        double rate;
        int channels;
        std::int64_t length;
        const char* prefix;
    };
    const Case cases[] = {
        { 0.0, 2, 100, "Unsupported sample rate: " },
        { 5.0, 2, 100, "Unsupported sample rate: " },
        { -44100.0, 2, 100, "Unsupported sample rate: " },
        { std::nan(""), 2, 100, "Unsupported sample rate: " },
        { 1e9, 2, 100, "Unsupported sample rate: " },
        { 44100.0, 0, 100, "Unsupported channel count: " },
        { 44100.0, 65, 100, "Unsupported channel count: " },
        { 44100.0, 65535, 100, "Unsupported channel count: " },
        { 44100.0, 1, 2147483648LL, "Audio file is too long: " },
        { 44100.0, 1, 1LL << 40, "Audio file is too long: " },
        { 44100.5, 1, 2147483647LL + 50000, "Audio file is too long: " },
    };
    for (const auto& c : cases)
    {
        SyntheticReader src(c.rate, c.channels, c.length, c.length);
        EXPECT_EQ(decodeError(src, "/in/source.wav", out), std::string(c.prefix) + "/in/source.wav")
            << c.rate << " " << c.channels << " " << c.length;
    }
    EXPECT_FALSE(tmp.file("x.wav").exists()); // nothing written for a refused source
}

TEST(WorkingCopy, OutputThatCannotBeOpenedFailsWithItsPath)
{
    TempFolder tmp;
    tmp.file("plain").replaceWithText("x");
    const std::string bad = tmp.path("plain/x.wav");
    SyntheticReader src(44100, 1, 10, 10);
    EXPECT_EQ(decodeError(src, "in", bad), "Cannot open output file: " + bad);
}

TEST(WorkingCopy, FramesPresentInATruncatedWav)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("full.wav"), makeSignal(2, 1000, 44100), 2, 44100);
    auto framesPresent = [&](const std::string& name) -> std::int64_t {
        juce::FileInputStream in(tmp.file(name));
        const HeaderCheck check = checkWavHeader(in);
        return check.status == SourceStatus::ok ? check.layout.framesPresent : -1;
    };
    EXPECT_EQ(framesPresent("full.wav"), 1000);
    auto bytes = readBytes(tmp.file("full.wav"));
    bytes.resize(bytes.size() - 401); // cut inside a frame
    tmp.file("cut.wav").replaceWithData(bytes.data(), bytes.size());
    EXPECT_EQ(framesPresent("cut.wav"), 899);
    tmp.file("text.wav").replaceWithText("hello");
    EXPECT_EQ(framesPresent("text.wav"), -1);
}

TEST(WorkingCopy, LowRateMp3KeepsItsRealLength)
{
    if (std::system("command -v lame > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "lame is not installed";
    TempFolder tmp;
    writeAudioFile(tmp.file("src.wav"), makeSignal(1, 22050 * 2, 22050, 0.8f), 1, 22050);
    const std::string cmd = "lame --quiet -b 64 --resample 22.05 '" + tmp.path("src.wav") + "' '" + tmp.path("low.mp3") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    OpenedSource mp3 = openAudioSource(tmp.file("low.mp3"));
    ASSERT_EQ(mp3.status, SourceStatus::ok);
    ASSERT_EQ(mp3.reader->sampleRate, 22050.0);
    // Exactly the two seconds that were encoded: not the doubled length of
    // the framework's decoder, and without the encoder's delay and padding.
    EXPECT_EQ(mp3.reader->lengthInSamples, 44100);
    const auto info = decodeToWorkingCopy(*mp3.reader, "low.mp3", tmp.path("w.wav"));
    EXPECT_FALSE(info.truncated);
    EXPECT_EQ(info.numSamples, 44100);
    const auto all = readAll(tmp.path("w.wav"), 1);
    float tailPeak = 0.0f;
    for (std::size_t i = all.size() - 2000; i < all.size(); ++i)
        tailPeak = std::max(tailPeak, std::fabs(all[i]));
    EXPECT_GT(tailPeak, 0.5f); // the audio reaches the end
}

TEST(WorkingCopy, ManyChannelsUpToTheLimit)
{
    TempFolder tmp;
    for (int channels : { 3, 8, 16, 64 })
    {
        SyntheticReader src(48000, channels, 3000, 3000);
        const auto info = decodeToWorkingCopy(src, "in", tmp.path("m.wav"));
        EXPECT_EQ(info.numChannels, channels);
        const auto all = readAll(tmp.path("m.wav"), channels);
        ASSERT_EQ(all.size(), static_cast<std::size_t>(channels) * 3000u);
        EXPECT_NEAR(all[static_cast<std::size_t>(2999 * channels + channels - 1)],
                    SyntheticReader::value(2999, channels - 1), 1.0 / 32768);
    }
}

// A file size limit stands in for a full disk: writes beyond it fail.
TEST(WorkingCopy, AFullDiskIsAnErrorNotAShortWorkingCopy)
{
    TempFolder tmp;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    SyntheticReader src(44100, 2, 200000, 200000); // 800,000 bytes of samples
    const std::string out = tmp.path("full.wav");
    const std::string error = decodeError(src, "in", out);
    bool writerRefused = false;
    {
        WavFileWriter w(tmp.path("export.wav"), 2, 44100);
        const std::vector<float> block(2 * 65536, 0.25f);
        for (int i = 0; i < 4 && !writerRefused; ++i)
            writerRefused = !w.writeInterleaved(block.data(), 65536);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(error, "Cannot write output file: " + out);
    EXPECT_TRUE(writerRefused);
}

// The framework's writer keeps up to 16 KiB buffered and rewrites the header
// only when it is finished, in its destructor, which reports no failure. A
// disk that fills at that moment must not leave a short working copy that
// claims every frame.
TEST(WorkingCopy, ADiskThatFillsBeforeTheLastBytesAreWrittenIsAnError)
{
    TempFolder tmp;
    const SmallDisk disk(tmp.file("disk"), "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "no right to mount a small disk";

    // A first block of 65,536 frames goes to the disk at once (131,116 bytes
    // with the header, in 33 pages); the 8,000 bytes of the short second one
    // stay in the writer's buffer and need one page more.
    SyntheticReader src(44100, 1, 65536 + 4000, 65536 + 4000);
    const std::string out = disk.folder.getChildFile("copy.wav").getFullPathName().toStdString();
    int asked = 0;
    bool filled = false;
    // Asked before each block: the disk fills up before the second one.
    const auto fillBeforeSecondBlock = [&] {
        if (++asked == 2)
            filled = disk.fill();
        return false;
    };

    std::string error = "(no exception)";
    try
    {
        decodeToWorkingCopy(src, "in", out, fillBeforeSecondBlock);
    }
    catch (const std::runtime_error& e)
    {
        error = e.what();
    }
    ASSERT_TRUE(filled);
    EXPECT_EQ(error, "Cannot write output file: " + out);
}

// The framework decodes a 16-bit sample k as k / 32,768; the working copy
// must give k back, so that "Save original" writes the audio the user opened
// and the analysis starts from its exact samples. Deeper sources are rounded
// once to the nearest 16-bit step.
TEST(WorkingCopy, SixteenBitSamplesSurviveBitForBitAndDeeperOnesAreRoundedOnce)
{
    TempFolder tmp;

    std::vector<std::int64_t> everyValue;
    for (std::int64_t k = -32768; k <= 32767; ++k)
        everyValue.push_back(k);

    struct Case
    {
        const char* name;
        int tag; // 1: integer PCM, 3: floating point
        int bits;
        int channels;
        std::vector<std::int64_t> integers; // integer samples, interleaved
        std::vector<float> floats;          // or floating-point ones
        std::vector<std::int16_t> expected;
    };

    const auto asInt16 = [](const std::vector<std::int64_t>& values) {
        return std::vector<std::int16_t>(values.begin(), values.end());
    };
    const std::vector<std::int64_t> fullScale = {32767,  -32768, -32768, 32767,  32767, 32767,
                                                 -32768, -32768, 16385,  -16385, 1,     -1};
    const float step = 1.0f / 32768.0f;

    const Case cases[] = {
        {"every 16-bit value", 1, 16, 1, everyValue, {}, asInt16(everyValue)},
        {"16-bit full scale, stereo", 1, 16, 2, fullScale, {}, asInt16(fullScale)},
        // 24-bit values in 16-bit steps of 256: 1.496, 1.504, -1.504, 32,767.496,
        // 32,767.996 (beyond the last step), -32,767.504, the most negative value.
        {"24-bit",
         1,
         24,
         1,
         {0x00017F, 0x000181, -0x000181, 0x7FFF7F, 0x7FFFFF, -0x7FFF81, -0x800000},
         {},
         {1, 2, -2, 32767, 32767, -32768, -32768}},
        {"32-bit float",
         3,
         32,
         1,
         {},
         {1000.6f * step, -1000.6f * step, 0.5f, 1.5f, -1.5f, 1.0f, -1.0f, 0.4f * step},
         {1001, -1001, 16384, 32767, -32768, 32767, -32768, 0}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes samples;
        for (const auto v : c.integers)
            putLe(samples, static_cast<std::uint64_t>(v), c.bits / 8);
        for (const float f : c.floats)
        {
            std::uint32_t u = 0;
            std::memcpy(&u, &f, sizeof u);
            putLe(samples, u, 4);
        }
        const juce::File input = tmp.file("input.wav");
        writeBytes(input, wavFile({fmtChunk(c.tag, c.channels, 44100, c.bits), dataChunk(samples)}));

        const std::string out = tmp.path("copy.wav");
        const auto info = makeWorkingCopy(input.getFullPathName().toStdString(), out);
        const auto frames = static_cast<int>(c.expected.size()) / c.channels;
        ASSERT_EQ(info.numSamples, frames);
        ASSERT_EQ(info.numChannels, c.channels);

        const auto bytes = readBytes(juce::File(out));
        ASSERT_EQ(bytes.size(), 104 + 2 * c.expected.size());
        int differing = 0;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            if (sampleAt(bytes, i) != c.expected[i] && ++differing <= 5)
                ADD_FAILURE() << "sample " << i << ": " << sampleAt(bytes, i) << " instead of " << c.expected[i];
        EXPECT_EQ(differing, 0);
    }
}

// A 16-bit WAV source is read straight from the file; its working copy holds
// exactly the bytes that reading it through the framework gives, for every
// sample value, with and without chunks around the audio.
TEST(WorkingCopy, A16BitWavSourceReadStraightFromTheFileGivesTheSameCopy)
{
    TempFolder tmp;
    for (const int channels : {1, 2, 3})
    {
        SCOPED_TRACE(channels);
        const int frames = 70001;
        const Bytes samples = every16BitValue(frames, channels);
        const std::string name = "in" + std::to_string(channels);
        Chunk list{"LIST", Bytes(13, 'x')};
        writeBytes(tmp.file(name + ".wav"),
                   wavFile({fmtChunk(1, channels, 48000, 16), list, dataChunk(samples), list}));

        const auto fast = makeWorkingCopy(tmp.path(name + ".wav"), tmp.path("fast/" + name + ".wav"));
        EXPECT_EQ(fast.numSamples, frames);
        OpenedSource source = openAudioSource(tmp.file(name + ".wav"));
        ASSERT_NE(source.reader, nullptr);
        decodeToWorkingCopy(*source.reader, tmp.path(name + ".wav"), tmp.path("framework/" + name + ".wav"));
        EXPECT_TRUE(tmp.file("fast/" + name + ".wav").hasIdenticalContentTo(tmp.file("framework/" + name + ".wav")));
    }
}
