/*
 * Tests reading audio files into interleaved float frames and writing 16-bit PCM WAV files from
 * interleaved or planar floats. Each test builds its files in a TempFolder and ends a writer's
 * scope before looking at the result, either through AudioFileReader or through the raw bytes via
 * readBytes, le16, le32 and sampleAt. The expected WAV layout is a 104-byte header followed by the
 * 16-bit samples: RIFF, a 52-byte zeroed JUNK chunk, a 16-byte fmt chunk, then the data chunk
 * header. The last two tests compare whole files byte for byte with ones made by the framework's
 * 16-bit WAV writer, from one shared set of awkward samples fed in uneven blocks.
 */
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/files/wav_file_writer.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace nelvaro;
using namespace nelvaro::test;

TEST(AudioFileReader, DeliversBlocksThenNothing)
{
    TempFolder tmp;
    // 100000 mono frames: a 65536-frame read fills the buffer, the next returns the remaining
    // 100000 - 65536 = 34464, later reads return 0, and a request for 0 frames also returns 0.
    writeAudioFile(tmp.file("a.wav"), makeSignal(1, 100000, 44100), 1, 44100);
    AudioFileReader reader(tmp.path("a.wav"));
    std::vector<float> buf(65536);
    EXPECT_EQ(reader.readInterleaved(buf.data(), 65536), 65536);
    EXPECT_EQ(reader.readInterleaved(buf.data(), 65536), 34464);
    EXPECT_EQ(reader.readInterleaved(buf.data(), 65536), 0);
    EXPECT_EQ(reader.readInterleaved(buf.data(), 0), 0);
}

TEST(AudioFileReader, InterleavesLeftChannelFirstAndFillsExactly)
{
    TempFolder tmp;
    // Stereo file with left = +0.25 and right = -0.5 in every frame.
    std::vector<float> frames;
    for (int i = 0; i < 10; ++i)
    {
        frames.push_back(0.25f);
        frames.push_back(-0.5f);
    }
    {
        // The writer's scope ends before the reader opens the file, so the reader sees the file as
        // the writer leaves it on destruction.
        WavFileWriter w(tmp.path("s.wav"), 2, 44100);
        w.writeInterleaved(frames.data(), 10);
    }
    AudioFileReader reader(tmp.path("s.wav"));
    EXPECT_EQ(reader.getNumChannels(), 2);
    // The buffer holds 16 stereo frames filled with the sentinel 7.0, so any float written past
    // the 10 delivered frames would show up.
    std::vector<float> buf(2 * 16, 7.0f);
    ASSERT_EQ(reader.readInterleaved(buf.data(), 16), 10);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_FLOAT_EQ(buf[2 * i], 0.25f);
        EXPECT_FLOAT_EQ(buf[2 * i + 1], -0.5f);
    }
    EXPECT_EQ(buf[20], 7.0f); // nothing written past the frames delivered

    // Mono: exactly n floats.
    {
        WavFileWriter w(tmp.path("m.wav"), 1, 22050);
        // Read as mono, the interleaved stereo data gives the 5 samples 0.25, -0.5, 0.25, -0.5,
        // 0.25.
        w.writeInterleaved(frames.data(), 5);
    }
    AudioFileReader mono(tmp.path("m.wav"));
    std::vector<float> one(8, 7.0f);
    ASSERT_EQ(mono.readInterleaved(one.data(), 8), 5);
    EXPECT_FLOAT_EQ(one[0], 0.25f);
    EXPECT_FLOAT_EQ(one[1], -0.5f);
    // one[5] is the first float after the 5 delivered samples.
    EXPECT_EQ(one[5], 7.0f);
}

TEST(AudioFileReader, UnreadableFilesThrowWithThePath)
{
    TempFolder tmp;
    tmp.file("text.wav").replaceWithText("this is not audio, just some words in a text file\n");
    tmp.file("empty.wav").create();
    tmp.file("folder.wav").createDirectory();
    // Each name is checked for the same message. text.xyz is never created, so it is a missing
    // file with an unfamiliar extension. The << name labels which case failed.
    for (const std::string name : { "text.wav", "empty.wav", "folder.wav", "missing.wav", "text.xyz" })
    {
        const std::string path = tmp.path(name);
        EXPECT_EQ(errorOf([&] { AudioFileReader r(path); }), "Failed to open audio file: " + path) << name;
    }
}

TEST(WavFileWriter, SaturatesAndRoundsToSixteenBits)
{
    TempFolder tmp;
    // Four stereo frames: values beyond ±1 saturate, and 0.5 becomes 16384. 1.0 saturates to 32767
    // because 32768 does not fit, while -1.0 gives -32768. The last sample is not checked.
    const float frames[] = { 1.5f, -1.5f, 0.5f, -0.5f, 0.0f, 1.0f, -1.0f, 1.0f / 65536.0f };
    {
        WavFileWriter w(tmp.path("v.wav"), 2, 44100);
        w.writeInterleaved(frames, 4);
    }
    const auto b = readBytes(tmp.file("v.wav"));
    // 8 samples of 2 bytes after the 104-byte header.
    ASSERT_EQ(b.size(), 104u + 16u);
    EXPECT_EQ(sampleAt(b, 0), 32767);
    EXPECT_EQ(sampleAt(b, 1), -32768);
    EXPECT_EQ(sampleAt(b, 2), 16384);
    EXPECT_EQ(sampleAt(b, 3), -16384);
    EXPECT_EQ(sampleAt(b, 4), 0);
    EXPECT_EQ(sampleAt(b, 5), 32767);
    EXPECT_EQ(sampleAt(b, 6), -32768);
}

TEST(WavFileWriter, WritesTheFixedHeaderLayout)
{
    TempFolder tmp;
    const auto signal = makeSignal(2, 1000, 44100);
    {
        WavFileWriter w(tmp.path("h.wav"), 2, 44100);
        w.writeInterleaved(signal.data(), 600);
        // The offset of 1200 floats skips the 600 stereo frames already written, so the two calls
        // together write all 1000 frames in order.
        w.writeInterleaved(signal.data() + 1200, 400);
    }
    const auto b = readBytes(tmp.file("h.wav"));
    // 104 header bytes plus 1000 frames × 2 channels × 2 bytes = 4104.
    ASSERT_EQ(b.size(), 4104u);
    const std::string text(b.begin(), b.end());
    EXPECT_EQ(text.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its first 8 bytes: 4104 - 8 = 96 + 4000.
    EXPECT_EQ(le32(b, 4), 96u + 4000u);
    EXPECT_EQ(text.substr(8, 4), "WAVE");
    EXPECT_EQ(text.substr(12, 4), "JUNK");
    EXPECT_EQ(le32(b, 16), 52u);
    // Bytes 20 to 71 are the 52 bytes of the JUNK chunk's body, all zero.
    for (std::size_t i = 20; i < 72; ++i)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(text.substr(72, 4), "fmt ");
    EXPECT_EQ(le32(b, 76), 16u);
    EXPECT_EQ(le16(b, 80), 1);
    EXPECT_EQ(le16(b, 82), 2);
    EXPECT_EQ(le32(b, 84), 44100u);
    // Byte rate is rate × channels × 2 bytes = 44100 × 2 × 2; block align at byte 92 is 2 × 2 = 4.
    EXPECT_EQ(le32(b, 88), 176400u);
    EXPECT_EQ(le16(b, 92), 4);
    EXPECT_EQ(le16(b, 94), 16);
    EXPECT_EQ(text.substr(96, 4), "data");
    EXPECT_EQ(le32(b, 100), 4000u);
    // The first frame of the signal.
    EXPECT_EQ(sampleAt(b, 0), 0);
    // Index 2 is the left sample of the second frame; the expected value is that float scaled by
    // 32767 and rounded with lround.
    EXPECT_EQ(sampleAt(b, 2 * 1), static_cast<std::int16_t>(std::lround(signal[2] * 32767.0f)));
}

TEST(WavFileWriter, MonoHeaderAndEmptyFile)
{
    TempFolder tmp;
    {
        WavFileWriter w(tmp.path("e.wav"), 1, 48000);
    }
    const auto b = readBytes(tmp.file("e.wav"));
    ASSERT_EQ(b.size(), 104u);
    EXPECT_EQ(le32(b, 4), 96u);
    EXPECT_EQ(le16(b, 82), 1);
    EXPECT_EQ(le32(b, 84), 48000u);
    // With no samples written the file is just the header: mono byte rate 48000 × 2 = 96000, and
    // block align 2.
    EXPECT_EQ(le32(b, 88), 96000u);
    EXPECT_EQ(le16(b, 92), 2);
    EXPECT_EQ(le32(b, 100), 0u);
}

TEST(WavFileWriter, ReplacesAnExistingFile)
{
    TempFolder tmp;
    juce::MemoryBlock junk(10000, true);
    ASSERT_TRUE(tmp.file("old.wav").replaceWithData(junk.getData(), junk.getSize()));
    const std::vector<float> ten(10, 0.25f);
    {
        WavFileWriter w(tmp.path("old.wav"), 1, 44100);
        w.writeInterleaved(ten.data(), 10);
    }
    // 104 header bytes plus 10 mono samples × 2 bytes; the 10000 old bytes are gone.
    EXPECT_EQ(tmp.file("old.wav").getSize(), 124);
}

TEST(WavFileWriter, CreatesTheFolderOrThrows)
{
    TempFolder tmp;
    const std::string nested = tmp.path("a/b/c/out.wav");
    {
        WavFileWriter w(nested, 1, 44100);
    }
    EXPECT_TRUE(tmp.file("a/b/c/out.wav").existsAsFile());

    // A folder that cannot be created: its would-be parent is a file.
    tmp.file("plain").replaceWithText("x");
    const std::string bad = tmp.path("plain/sub/out.wav");
    EXPECT_EQ(errorOf([&] { WavFileWriter w(bad, 1, 44100); }), "Failed to open WAV file for writing: " + bad);
    // The path is a folder.
    const std::string folder = tmp.path("a");
    EXPECT_EQ(errorOf([&] { WavFileWriter w(folder, 1, 44100); }), "Failed to open WAV file for writing: " + folder);
}

TEST(WavFileWriter, RejectedSettingsThrowWithThePath)
{
    TempFolder tmp;
    const std::string path = tmp.path("z.wav");
    // Zero channels makes the writer's creation fail; the message differs from the open failures
    // above.
    EXPECT_EQ(errorOf([&] { WavFileWriter w(path, 0, 44100); }), "Failed to create WAV writer: " + path);
}

TEST(WavFileWriter, RoundTripsThroughTheReader)
{
    TempFolder tmp;
    const auto signal = makeSignal(3, 5000, 48000);
    {
        WavFileWriter w(tmp.path("r.wav"), 3, 48000);
        w.writeInterleaved(signal.data(), 5000);
    }
    AudioFileReader reader(tmp.path("r.wav"));
    EXPECT_EQ(reader.getNumChannels(), 3);
    EXPECT_EQ(reader.getSampleRate(), 48000.0);
    EXPECT_EQ(reader.getLengthInFrames(), 5000);
    std::vector<float> back(signal.size());
    ASSERT_EQ(reader.readInterleaved(back.data(), 5000), 5000);
    for (std::size_t i = 0; i < back.size(); ++i)
        ASSERT_NEAR(back[i], signal[i], 1.0f / 32768.0f) << i;
}

// Samples that test a 16-bit conversion: every 16-bit step and the halves
// and quarters between, each with its neighbouring floats, the edges of the
// range and beyond, zeros of both signs, subnormals, infinities and NaNs, and
// random values.
namespace {
std::vector<float> awkwardSamples()
{
    std::vector<float> samples;
    // k runs over 65539 steps from just beyond -1 to just beyond +1. With 4 offsets and 3 floats
    // each, that gives 786468 samples.
    for (int k = -32769; k <= 32769; ++k)
        for (const float half : {0.0f, 0.5f, 0.25f, -0.25f})
        {
            const float v = (static_cast<float>(k) + half) / 32768.0f;
            samples.push_back(v);
            samples.push_back(std::nextafter(v, 2.0f));
            samples.push_back(std::nextafter(v, -2.0f));
        }
    // The fixed seed makes the 200000 values in [-1.5, 1.5) the same on every run.
    juce::Random random(7);
    for (int i = 0; i < 200000; ++i)
        samples.push_back(random.nextFloat() * 3.0f - 1.5f);
    const float special[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest()};
    samples.insert(samples.end(), std::begin(special), std::end(special));
    std::uint32_t payloadNan = 0x7fc12345u;
    float nanWithPayload = 0.0f;
    // memcpy gives a float with exactly this bit pattern without type punning through a pointer.
    std::memcpy(&nanWithPayload, &payloadNan, sizeof nanWithPayload);
    samples.push_back(nanWithPayload);
    return samples;
}
} // namespace

// The writer converts floats itself instead of through the framework's slow
// conversion: the file must hold the bytes the framework's writer gives for
// the same samples, whatever they are, in blocks of any length.
TEST(WavFileWriter, WritesTheBytesOfTheFrameworksWriterForEverySample)
{
    const std::vector<float> samples = awkwardSamples();
    const int frames = static_cast<int>(samples.size());
    // The second channel gets the samples in reverse, so the two channels hold different values in
    // each frame.
    std::vector<float> backwards(samples.rbegin(), samples.rend());
    const float* planes[] = {samples.data(), backwards.data()};

    TempFolder tmp;
    {
        auto stream = openReplacingOutputStream(tmp.file("framework.wav"));
        auto writer = createWav16Writer(stream, 2, 44100);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->writeFromFloatArrays(planes, 2, frames));
    }
    {
        WavFileWriter writer(tmp.path("ours.wav"), 2, 44100);
        // In uneven blocks.
        for (int start = 0, n = 1; start < frames; start += n, n = n * 3 + 7)
        {
            const int count = std::min(n, frames - start);
            const float* part[] = {samples.data() + start, backwards.data() + start};
            ASSERT_TRUE(writer.writePlanar(part, count));
        }
    }
    EXPECT_TRUE(tmp.file("ours.wav").hasIdenticalContentTo(tmp.file("framework.wav")));
}

// The working copy's conversion: each float becomes the 16-bit sample nearest
// to 32,768 times it (ties to the even one), saturated, a NaN as 0; the same
// for every sample in blocks of any length as one sample at a time with the
// C library's rounding.
TEST(WavFileWriter, WritesTheNearestSixteenBitStepOfEverySample)
{
    const auto nearestStep = [](float x) {
        // Scaling by 32768 before comparing sends every value at or above 32767, including
        // +infinity, to 32767. Every value at or below -32768, including -infinity, goes to
        // -32768.
        if (std::isnan(x))
            return 0;
        const double scaled = static_cast<double>(x) * 32768.0; // exact
        if (scaled >= 32767.0)
            return 32767;
        if (scaled <= -32768.0)
            return -32768;
        // nearbyint rounds in the current rounding mode, which by default is to nearest with ties
        // to even.
        return static_cast<int>(std::nearbyint(scaled));
    };
    const std::vector<float> samples = awkwardSamples();
    const int frames = static_cast<int>(samples.size());
    std::vector<int> expected[2];
    for (int i = 0; i < frames; ++i)
    {
        // Multiplying by 65536 puts the step in the upper 16 bits, so -2 becomes -131072.
        expected[0].push_back(nearestStep(samples[static_cast<std::size_t>(i)]) * 65536);
        expected[1].push_back(nearestStep(samples[static_cast<std::size_t>(frames - 1 - i)]) * 65536);
    }

    TempFolder tmp;
    {
        // The framework's writer keeps the upper 16 bits of each int.
        auto stream = openReplacingOutputStream(tmp.file("expected.wav"));
        auto writer = createWav16Writer(stream, 2, 44100);
        ASSERT_NE(writer, nullptr);
        // The null pointer ends the list of channel arrays passed to the framework's write.
        const int* planes[] = {expected[0].data(), expected[1].data(), nullptr};
        ASSERT_TRUE(writer->write(planes, frames));
    }
    {
        auto stream = openReplacingOutputStream(tmp.file("ours.wav"));
        auto writer = createWav16Writer(stream, 2, 44100);
        ASSERT_NE(writer, nullptr);
        std::vector<float> backwards(samples.rbegin(), samples.rend());
        for (int start = 0, n = 1; start < frames; start += n, n = n * 3 + 7)
        {
            const int count = std::min(n, frames - start);
            const float* part[] = {samples.data() + start, backwards.data() + start};
            // The same uneven blocks as in the previous test, converted by
            // writeFloatsAs16BitSteps, must give the same file as converting each sample alone.
            ASSERT_TRUE(writeFloatsAs16BitSteps(*writer, part, 2, count));
        }
    }
    EXPECT_TRUE(tmp.file("ours.wav").hasIdenticalContentTo(tmp.file("expected.wav")));

    // Spot checks of the rule itself: ties go to the even step.
    const float step = 1.0f / 32768.0f;
    // 0.5 step ties between 0 and 1 and goes to 0; 1.5 goes to 2, and -2.5 to -2.
    EXPECT_EQ(nearestStep(0.5f * step), 0);
    EXPECT_EQ(nearestStep(1.5f * step), 2);
    EXPECT_EQ(nearestStep(-2.5f * step), -2);
}
