// MP3 files whose format changes mid-stream (files joined with cat) and
// forged LAME tags through the decoding road: the file ends at the first
// format change with the first stream's audio intact; the encoder delay and
// padding are trimmed only as far as an encoder can write them.
#include "pipeline/decoding/audio_source.h"
#include "pipeline/files/working_copy.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

bool haveLame()
{
    return std::system("command -v lame > /dev/null 2>&1") == 0;
}

// lame's MP3 of a test signal; empty when lame fails.
Bytes encodeMp3(const TempFolder& tmp, int rate, int channels, int frames, const std::string& options)
{
    writeAudioFile(tmp.file("src.wav"), makeSignal(channels, frames, rate, 0.5f), channels, rate);
    const std::string cmd =
        "lame --quiet " + options + " '" + tmp.path("src.wav") + "' '" + tmp.path("src.mp3") + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readBytes(tmp.file("src.mp3"));
}

// Every frame the reader of those bytes delivers, planar, read from the start
// in blocks of `block` frames (from the last block to the first when
// backwards); empty when the file does not open or a read fails.
std::vector<std::vector<float>> decodeAll(const Bytes& bytes, int block = 65536, bool backwards = false)
{
    OpenedSource source =
        openAudioSource(std::make_unique<juce::MemoryInputStream>(bytes.data(), bytes.size(), false), "mp3");
    if (source.status != SourceStatus::ok)
        return {};
    auto& reader = *source.reader;
    const auto length = static_cast<int>(reader.lengthInSamples);
    juce::AudioBuffer<float> all(static_cast<int>(reader.numChannels), std::max(length, 1));
    const int blocks = (length + block - 1) / block;
    for (int i = 0; i < blocks; ++i)
    {
        const int at = (backwards ? blocks - 1 - i : i) * block;
        if (!reader.read(&all, at, std::min(block, length - at), at, true, true))
            return {};
    }
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < all.getNumChannels(); ++c)
        channels.emplace_back(all.getReadPointer(c), all.getReadPointer(c) + length);
    return channels;
}

// Where the Info (or Xing) tag of lame's first frame starts.
std::size_t infoTagAt(const Bytes& mp3)
{
    for (std::size_t i = 0; i + 4 <= mp3.size() && i < 200; ++i)
        if (std::memcmp(&mp3[i], "Info", 4) == 0 || std::memcmp(&mp3[i], "Xing", 4) == 0)
            return i;
    return 0;
}

// lame's tag holds flags, the frame count, the byte count, a table of 100
// bytes and a quality value; the encoder delay and padding (12 bits each)
// lie 21 bytes into the LAME extension that follows.
constexpr std::size_t frameCountOffset = 8;
constexpr std::size_t delayOffset = 8 + 4 + 4 + 100 + 4 + 21;

// lame's MP3 of 88,200 frames of stereo at 44.1 kHz, where its tag lies, the
// padding the tag gives, and what the file decodes to: all of it when the
// file has a tag and decodes to the frames encoded, else nothing.
struct LameMp3
{
    static constexpr int n = 88200;
    Bytes bytes;
    std::size_t tag = 0;
    int padding = 0;
    std::vector<std::vector<float>> decoded;
};

LameMp3 encodeTaggedMp3(const TempFolder& tmp)
{
    LameMp3 mp3;
    mp3.bytes = encodeMp3(tmp, 44100, 2, LameMp3::n, "-b 128");
    mp3.tag = infoTagAt(mp3.bytes);
    mp3.decoded = decodeAll(mp3.bytes);
    if (mp3.tag == 0 || mp3.decoded.size() != 2 || mp3.decoded[0].size() != static_cast<std::size_t>(LameMp3::n))
        return {};
    const std::size_t delay = mp3.tag + delayOffset;
    mp3.padding = ((mp3.bytes[delay + 1] & 0x0F) << 8) | mp3.bytes[delay + 2];
    return mp3;
}

} // namespace

TEST(Mp3Decoding, AFileEndsAtItsFirstFormatChangeWithItsFirstStreamIntact)
{
    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    TempFolder tmp;
    const Bytes tagged = encodeMp3(tmp, 44100, 2, 88200, "-b 128");       // 2 s, gapless tag
    const Bytes untagged = encodeMp3(tmp, 44100, 2, 441000, "-t -b 128"); // 10 s, no Info frame
    const Bytes mono = encodeMp3(tmp, 22050, 1, 22050, "-b 64");          // 1 s at another rate
    ASSERT_FALSE(tagged.empty() || untagged.empty() || mono.empty());
    for (const Bytes* first : {&tagged, &untagged})
    {
        Bytes joined = *first;
        append(joined, mono);
        const auto alone = decodeAll(*first);
        ASSERT_EQ(alone.size(), 2u);
        // Also read backwards in blocks that end inside frames, so that every
        // block starts with a seek of its own.
        const auto whole = decodeAll(joined), blocks = decodeAll(joined, 10007, true);
        ASSERT_EQ(whole.size(), 2u);
        ASSERT_EQ(whole[0].size(), alone[0].size());
        EXPECT_TRUE(whole == alone);
        EXPECT_TRUE(blocks == alone);

        writeBytes(tmp.file("in/joined.mp3"), joined);
        const auto info = makeWorkingCopy(tmp.path("in/joined.mp3"), tmp.path("out/copy.wav"));
        EXPECT_EQ(info.numSamples, static_cast<int>(alone[0].size()));
        EXPECT_EQ(info.numChannels, 2);
        EXPECT_EQ(info.sampleRate, 44100);
    }
    EXPECT_EQ(decodeAll(tagged)[0].size(), 88200u);
}

TEST(Mp3Decoding, ForgedGaplessFieldsTrimNoMoreThanAnEncoderWrites)
{
    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    TempFolder tmp;
    const LameMp3 mp3 = encodeTaggedMp3(tmp);
    ASSERT_GT(mp3.tag, 0u);
    constexpr int n = LameMp3::n;
    const Bytes& genuine = mp3.bytes;
    const std::size_t tag = mp3.tag;
    const auto& expected = mp3.decoded;
    const int padding = mp3.padding;

    // Delay and padding of 4,095, the most the fields hold: the trim stops at
    // one frame of delay (lame writes 576) and a frame and 576 samples of
    // padding; the audio keeps its place.
    Bytes forged = genuine;
    forged[tag + delayOffset] = 0xFF;
    forged[tag + delayOffset + 1] = 0xFF;
    forged[tag + delayOffset + 2] = 0xFF;
    const auto trimmed = decodeAll(forged);
    ASSERT_EQ(trimmed.size(), 2u);
    const int lostAtStart = 1152 - 576, lostAtEnd = 1152 + 576 - padding;
    ASSERT_EQ(trimmed[0].size(), static_cast<std::size_t>(n - lostAtStart - lostAtEnd));
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::equal(trimmed[c].begin(), trimmed[c].end(), expected[c].begin() + lostAtStart)) << c;

    // A frame count that does not match the stream (2^32 - 1): the padding
    // is not trusted, the encoder delay still is.
    Bytes badCount = genuine;
    for (std::size_t i = 0; i < 4; ++i)
        badCount[tag + frameCountOffset + i] = 0xFF;
    const auto untrimmedEnd = decodeAll(badCount);
    ASSERT_EQ(untrimmedEnd.size(), 2u);
    ASSERT_EQ(untrimmedEnd[0].size(), static_cast<std::size_t>(n + padding - 529));
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::equal(expected[c].begin(), expected[c].end(), untrimmedEnd[c].begin())) << c;
}

TEST(Mp3Decoding, GaplessFieldsAreReadOnlyWhereAnEncoderNamesItself)
{
    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    TempFolder tmp;
    const LameMp3 mp3 = encodeTaggedMp3(tmp);
    ASSERT_GT(mp3.tag, 0u);
    const auto& expected = mp3.decoded;
    const std::size_t encoderName = mp3.tag + delayOffset - 21;
    ASSERT_EQ(std::string(mp3.bytes.begin() + static_cast<long>(encoderName),
                          mp3.bytes.begin() + static_cast<long>(encoderName) + 4),
              "LAME");

    // The nine bytes where the encoder names itself; the delay and padding
    // after them as lame wrote them.
    struct Named
    {
        std::string name;
        bool gapless;
    };
    const Named names[] = {
        {"LAME3.100", true},           {std::string("L3.99r\0\0\0", 9), true},
        {"Lavf58.76", true},           {"Lavc60.31", true},
        {std::string(9, '\0'), false}, {"XingEnc 1", false},
        {"LAMB3.100", false},          {"lame3.100", false},
    };
    for (const auto& named : names)
    {
        Bytes renamed = mp3.bytes;
        std::copy(named.name.begin(), named.name.end(), renamed.begin() + static_cast<long>(encoderName));
        const auto decoded = decodeAll(renamed);
        ASSERT_EQ(decoded.size(), 2u) << named.name;
        if (named.gapless)
        {
            EXPECT_TRUE(decoded == expected) << named.name;
            continue;
        }
        // No encoder extension: only the tag frame goes. The encoder's delay
        // (576), the decoder's (529) and the padding stay.
        const int delays = 576 + 529;
        ASSERT_EQ(decoded[0].size(), static_cast<std::size_t>(LameMp3::n + 576 + mp3.padding)) << named.name;
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(std::equal(expected[c].begin(), expected[c].end(), decoded[c].begin() + delays))
                << named.name << " " << c;
    }
}

TEST(Mp3Decoding, ATagBehindACrcIsFoundWhereLameWritesIt)
{
    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    // With error protection (a CRC after each frame header) lame writes the
    // tag where it would lie without the CRC: the file still decodes to the
    // samples encoded, the tag frame not among them.
    TempFolder tmp;
    struct Encoding
    {
        int rate, channels;
        const char* options; // a bit rate that keeps the rate and leaves room for the tag
    };
    for (const Encoding& e : {Encoding{44100, 2, "-p -b 128"}, Encoding{22050, 1, "-p -b 64"}})
    {
        const auto decoded = decodeAll(encodeMp3(tmp, e.rate, e.channels, e.rate, e.options)); // one second
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(e.channels)) << e.rate;
        EXPECT_EQ(decoded[0].size(), static_cast<std::size_t>(e.rate)) << e.rate;
    }
}
