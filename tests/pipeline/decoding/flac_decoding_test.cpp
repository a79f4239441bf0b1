// FLAC streams with damaged, missing, misplaced or joined frames through the
// decoding road: every frame stays at its own position (silence in place of
// what is lost), or the file is refused as damaged; never a shift.
#include "pipeline/decoding/audio_source.h"
#include "pipeline/files/working_copy.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <tuple>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

constexpr int blockSize = 4096;

// Mono 16-bit noise, which the frames carry verbatim.
std::vector<std::int32_t> noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-20000, 20000);
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (auto& x : v)
        x = value(rng);
    return v;
}

// The frames of a mono stream of those samples, numbered from `first`.
std::vector<Bytes> verbatimFrames(const std::vector<std::int32_t>& samples, std::uint32_t first = 0)
{
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < samples.size(); at += blockSize)
    {
        const std::size_t end = std::min(samples.size(), at + blockSize);
        std::vector<std::int32_t> block(samples.begin() + static_cast<long>(at),
                                        samples.begin() + static_cast<long>(end));
        frames.push_back(flacFrame(first + static_cast<std::uint32_t>(at / blockSize), static_cast<int>(end - at), 16,
                                   {block.size() == 1 ? std::vector<std::int32_t>{block[0], block[0]} : block}));
    }
    return frames;
}

Bytes stream(const std::vector<Bytes>& frames, std::uint64_t total)
{
    Bytes b = flacStreamInfo(blockSize, blockSize, 1, 16, total);
    for (const auto& f : frames)
        append(b, f);
    return b;
}

// Through 32-bit floats and back: within one step of 16 bits.
bool sameAudio(std::vector<std::int16_t>::const_iterator from, std::vector<std::int16_t>::const_iterator to,
               std::vector<std::int32_t>::const_iterator source)
{
    return std::equal(from, to, source, [](std::int16_t x, std::int32_t y) { return std::abs(x - y) <= 1; });
}

// The working copy's samples, or the error text.
struct Decoded
{
    std::string error;
    std::vector<std::int16_t> samples;
};

Decoded decode(const TempFolder& tmp, const std::string& name, const Bytes& bytes)
{
    writeBytes(tmp.file("in/" + name), bytes);
    Decoded d;
    try
    {
        const auto info = makeWorkingCopy(tmp.path("in/" + name), tmp.path("out/copy.wav"));
        const auto copy = readBytes(tmp.file("out/copy.wav"));
        for (int i = 0; i < info.numSamples * info.numChannels; ++i)
            d.samples.push_back(sampleAt(copy, static_cast<std::size_t>(i)));
    }
    catch (const std::runtime_error& e)
    {
        d.error = e.what();
    }
    return d;
}

} // namespace

TEST(FlacDecoding, FramesAfterADamagedOrMissingFrameStayInPlace)
{
    // A damaged frame of 4,096 samples (a byte of its audio, or of its
    // header), or frames cut out: the audio after them lines up with an
    // undamaged copy; only the damaged or missing frames are silent.
    constexpr int n = 441000;
    const auto source = noise(n, 7);
    const auto frames = verbatimFrames(source);
    ASSERT_EQ(frames.size(), 108u);
    struct Damage
    {
        const char* name;
        int first, lost; // frames cut out
        int byteInFrame; // or a byte of frame 20 XORed with 0x55
    };
    const Damage damages[] = {
        {"byte_in_audio.flac", 20, 0, 100},      {"byte_in_header.flac", 20, 0, 4},
        {"frame_missing.flac", 20, 1, -1},       {"three_frames_missing.flac", 20, 3, -1},
        {"first_frame_damaged.flac", 0, 0, 200},
    };
    TempFolder tmp;
    for (const auto& d : damages)
    {
        std::vector<Bytes> damaged = frames;
        if (d.byteInFrame >= 0)
            damaged[static_cast<std::size_t>(d.first)][static_cast<std::size_t>(d.byteInFrame)] ^= 0x55;
        damaged.erase(damaged.begin() + d.first, damaged.begin() + d.first + d.lost);
        const Decoded out = decode(tmp, d.name, stream(damaged, n));
        ASSERT_EQ(out.error, "") << d.name;
        ASSERT_EQ(out.samples.size(), static_cast<std::size_t>(n)) << d.name;
        for (int k = 0; k * blockSize < n; ++k)
        {
            const int from = k * blockSize, to = std::min(n, from + blockSize);
            const bool exact = sameAudio(out.samples.begin() + from, out.samples.begin() + to, source.begin() + from);
            const bool silent = std::all_of(out.samples.begin() + from, out.samples.begin() + to,
                                            [](std::int16_t s) { return s == 0; });
            const bool damagedOrMissing = k >= d.first && k < d.first + std::max(d.lost, 1);
            EXPECT_TRUE(damagedOrMissing ? silent : exact) << d.name << ": frame " << k;
        }
    }
}

TEST(FlacDecoding, FramePositionsThatMakeNoSenseAreDamage)
{
    const auto a = noise(10 * blockSize, 1), b = noise(5 * blockSize, 2);
    const auto framesA = verbatimFrames(a), framesB = verbatimFrames(b);
    // Two files joined: the second starts again at frame 0 and follows the first.
    Bytes joined = stream(framesA, a.size());
    append(joined, stream(framesB, b.size()));
    // Cut from a longer stream: it starts with its first frame.
    const Bytes late = stream(verbatimFrames(b, 100), 0);
    // A frame number far ahead: more silence in its place than audio.
    std::vector<Bytes> jump = framesA;
    jump.push_back(verbatimFrames(b, 1000)[0]);
    // A frame repeated.
    std::vector<Bytes> repeated = framesA;
    repeated.insert(repeated.begin() + 5, framesA[3]);
    // Frames far longer than the stream info's block size of 35: placed 35
    // samples apart, each over the one before.
    Bytes longBlocks = flacStreamInfo(35, 35, 8, 16, 0);
    for (std::uint32_t k = 0; k < 200; ++k)
        append(longBlocks, flacFrame(k, 65535, 16, std::vector<std::vector<std::int32_t>>(8, {1000})));

    TempFolder tmp;
    const Decoded j = decode(tmp, "joined.flac", joined);
    ASSERT_EQ(j.error, "");
    std::vector<std::int32_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    ASSERT_EQ(j.samples.size(), expected.size());
    EXPECT_TRUE(sameAudio(j.samples.begin(), j.samples.end(), expected.begin()));

    const Decoded l = decode(tmp, "late.flac", late);
    ASSERT_EQ(l.error, "");
    ASSERT_EQ(l.samples.size(), b.size());
    EXPECT_TRUE(sameAudio(l.samples.begin(), l.samples.end(), b.begin()));

    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"jump.flac", stream(jump, 0)}, {"repeated.flac", stream(repeated, 0)}, {"long_blocks.flac", longBlocks}})
        EXPECT_EQ(decode(tmp, name, bytes).error, "Audio file is damaged: " + tmp.path("in/" + name)) << name;
}

TEST(FlacDecoding, ALongRunOfLostFramesIsSilenceAndTheFramesAfterItStayInPlace)
{
    // 8 channels of 65,535-sample frames with 40 frames (a minute) missing in
    // the middle: silence in their place (the frame positions say how much),
    // and the frames after them whole.
    Bytes flac = flacStreamInfo(65535, 65535, 8, 16, 0);
    for (std::uint32_t k = 0; k < 140; ++k)
        if (k < 50 || k >= 90)
            append(flac, flacFrame(k, 65535, 16, std::vector<std::vector<std::int32_t>>(8, {static_cast<int>(k) + 1})));
    OpenedSource source =
        openAudioSource(std::make_unique<juce::MemoryInputStream>(flac.data(), flac.size(), false), "flac");
    ASSERT_EQ(source.status, SourceStatus::ok);
    ASSERT_EQ(source.reader->lengthInSamples, 140 * 65535);
    juce::AudioBuffer<float> block(8, 65535);
    for (int k = 0; k < 140; ++k)
    {
        ASSERT_TRUE(source.reader->read(&block, 0, 65535, static_cast<juce::int64>(k) * 65535, true, true)) << k;
        const float expected = k < 50 || k >= 90 ? static_cast<float>(k + 1) / 32768.0f : 0.0f;
        EXPECT_NEAR(block.getSample(7, 0), expected, 1e-6f) << k;
        EXPECT_NEAR(block.getSample(0, 65534), expected, 1e-6f) << k;
    }
}

namespace {

// What `flac -d` makes of a file (through damage, -F): its samples,
// interleaved; nothing when the tool is not installed.
std::optional<std::vector<std::int16_t>> decodedByFlacTool(const TempFolder& tmp, const std::string& name)
{
    if (std::system("command -v flac > /dev/null 2>&1") != 0)
        return std::nullopt;
    const std::string raw = tmp.path("out/" + name + ".raw");
    const std::string cmd = "flac -s -d -F -f --force-raw-format --endian=little --sign=signed -o '" + raw + "' '"
                            + tmp.path("in/" + name) + "' 2> /dev/null";
    if (std::system(cmd.c_str()) != 0)
        return std::vector<std::int16_t>{};
    const auto bytes = readBytes(juce::File(raw));
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

} // namespace

TEST(FlacDecoding, FixedSizeFramesUnderDifferingStreamInfoBlockSizesOpenAsFlacDecodesThem)
{
    // Stream info block sizes that differ make libFLAC give a fixed-size
    // frame's frame number as a sample number (frame 1 at sample 1). Such a
    // stream is valid: its frames lie end to end, bit for bit as `flac -d`
    // decodes them. Frames written here (the last one short), an encoder's
    // stereo stream with the stream info's smallest block size changed, and
    // the old encoder's form that libFLAC's reading is for: fixed-size frame
    // headers that carry sample numbers, blocks of two sizes.
    const int n = 10 * blockSize + 1000;
    const auto source = noise(n, 11);
    Bytes framed = flacStreamInfo(1000, blockSize, 1, 16, static_cast<std::uint64_t>(n));
    for (const auto& f : verbatimFrames(source))
        append(framed, f);
    Bytes encoded = encodeWithFramework("flac", 100000, 2, 44100);
    ASSERT_GT(encoded.size(), 10u);
    ASSERT_EQ(encoded[8] << 8 | encoded[9], encoded[10] << 8 | encoded[11]);
    encoded[8] = 0; // the smallest block size: 16
    encoded[9] = 16;
    Bytes oldForm = flacStreamInfo(1152, blockSize, 1, 16, static_cast<std::uint64_t>(n));
    for (int at = 0, k = 0; at < n; ++k)
    {
        const int size = std::min(n - at, k % 2 == 0 ? blockSize : 1152);
        append(oldForm, flacFrame(static_cast<std::uint64_t>(at), size, 16,
                                  {std::vector<std::int32_t>(source.begin() + at, source.begin() + at + size)}));
        at += size;
    }

    TempFolder tmp;
    for (const auto& [name, bytes, frames] : std::vector<std::tuple<std::string, Bytes, int>>{
             {"frame_numbers.flac", framed, n}, {"encoded.flac", encoded, 100000}, {"old_form.flac", oldForm, n}})
    {
        const Decoded out = decode(tmp, name, bytes);
        ASSERT_EQ(out.error, "") << name;
        const auto tool = decodedByFlacTool(tmp, name);
        if (!tool)
            GTEST_SKIP() << "flac is not installed";
        EXPECT_EQ(tool->size(), out.samples.size()) << name;
        EXPECT_EQ(out.samples.size(), static_cast<std::size_t>(frames) * (name == "encoded.flac" ? 2 : 1)) << name;
        EXPECT_TRUE(*tool == out.samples) << name;
    }

    // A frame lost from such a stream leaves silence in its place.
    std::vector<Bytes> frames = verbatimFrames(source);
    frames.erase(frames.begin() + 4);
    Bytes lost = flacStreamInfo(1000, blockSize, 1, 16, static_cast<std::uint64_t>(n));
    for (const auto& f : frames)
        append(lost, f);
    const Decoded out = decode(tmp, "lost.flac", lost);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.samples.size(), static_cast<std::size_t>(n));
    std::vector<std::int32_t> expected = source;
    std::fill(expected.begin() + 4 * blockSize, expected.begin() + 5 * blockSize, 0);
    EXPECT_TRUE(sameAudio(out.samples.begin(), out.samples.end(), expected.begin()));
}

TEST(FlacDecoding, SilenceLibFlacMakesUpInPlaceOfLostFramesCountsAsSilence)
{
    // libFLAC fills a gap between frame positions itself, with up to 50
    // frames or five seconds of silence, before it writes the frame after
    // the gap. Constant frames of 65,535 samples at 192 kHz, each placed
    // 611,070 samples after the one before: every gap (545,535 samples) is
    // under five seconds, so libFLAC fills them all. A few kilobytes that
    // would decode to minutes: far more silence than audio, damaged.
    Bytes spread = flacStreamInfo(65535, 65535, 1, 16, 0, 192000);
    for (std::uint64_t k = 0; k < 20; ++k)
        append(spread, flacFrame(k * 611070, 65535, 16, {{1000}}, {true, 0}));
    // Less silence than audio, in a stream of sample numbers: two frames
    // lost, and a gap of half a frame. libFLAC's own silence overwrites the
    // start of the frame after a gap: that frame still comes whole, and the
    // gaps are silence.
    const auto source = noise(20 * blockSize, 5);
    Bytes gaps = flacStreamInfo(blockSize, blockSize, 1, 16, 0);
    std::vector<std::int32_t> expected(source.size() + blockSize / 2, 0);
    for (int k = 0; k < 20; ++k)
    {
        if (k == 6 || k == 7)
            continue;
        const int at = k * blockSize + (k >= 12 ? blockSize / 2 : 0);
        const std::vector<std::int32_t> block(source.begin() + k * blockSize, source.begin() + (k + 1) * blockSize);
        append(gaps, flacFrame(static_cast<std::uint64_t>(at), blockSize, 16, {block}, {true, 9}));
        std::copy(block.begin(), block.end(), expected.begin() + at);
    }

    TempFolder tmp;
    EXPECT_EQ(decode(tmp, "spread.flac", spread).error, "Audio file is damaged: " + tmp.path("in/spread.flac"));
    const Decoded out = decode(tmp, "gaps.flac", gaps);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.samples.size(), expected.size());
    EXPECT_TRUE(sameAudio(out.samples.begin(), out.samples.end(), expected.begin()));
}

namespace {

// Where each frame of a FLAC file starts: after the metadata blocks, every
// frame sync code whose header has its CRC-8 and the next frame number in
// turn (fixed-block-size frames numbered from 0; the first 128, whose
// numbers take one byte).
std::vector<std::size_t> flacFrameStarts(const Bytes& b)
{
    std::size_t at = 4;
    for (bool last = false; !last && at + 4 <= b.size();)
    {
        last = (b[at] & 0x80) != 0;
        at += 4 + (static_cast<std::size_t>(b[at + 1]) << 16 | static_cast<std::size_t>(b[at + 2]) << 8 | b[at + 3]);
    }
    std::vector<std::size_t> starts;
    for (; at + 16 < b.size(); ++at)
    {
        if (b[at] != 0xFF || b[at + 1] != 0xF8 || b[at + 4] != starts.size() || starts.size() >= 0x80)
            continue;
        // The sync code, the size and rate codes, channels and depth, the
        // frame number; then the block size and the rate where the codes
        // say they follow.
        const int sizeCode = b[at + 2] >> 4, rateCode = b[at + 2] & 15;
        std::size_t length = 5;
        if (sizeCode == 6 || sizeCode == 7)
            length += static_cast<std::size_t>(sizeCode - 5);
        if (rateCode == 12)
            length += 1;
        else if (rateCode == 13 || rateCode == 14)
            length += 2;
        std::uint8_t crc = 0;
        for (std::size_t i = at; i < at + length; ++i)
        {
            crc ^= b[i];
            for (int k = 0; k < 8; ++k)
                crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        if (crc == b[at + length])
            starts.push_back(at);
    }
    return starts;
}

} // namespace

TEST(FlacDecoding, FramesThatCarryFrameNumbersGiveTheSameAudioWhateverTheStreamInfoBlockSizes)
{
    // A fixed-size frame's header carries its frame number. With stream info
    // block sizes that differ, libFLAC gives that number as a sample number;
    // the frames still lie where their numbers say, as they do under equal
    // block sizes: the same frames give the same audio either way, the audio
    // `flac -d` gives (which lays frames end to end), behind the silence of
    // up to eight frames lost at the start. Streams of sample numbers (a
    // variable block size) are read as they always were. Each frame's kind
    // is its own header's, whatever bytes lie before it.
    struct Case
    {
        std::string name;
        int channels;
        Bytes header;              // "fLaC" and the stream info, block sizes 4,096 (patched below)
        std::vector<Bytes> frames; // what follows the header
        int silenceInFront;        // frames of silence before what `flac -d` gives
    };
    std::vector<Case> cases;
    const Bytes mono = flacStreamInfo(blockSize, blockSize, 1, 16, 0);
    auto numbered = [&](const std::string& name, int count, std::uint32_t first, int lostAtStart, int silence) {
        std::vector<Bytes> frames = verbatimFrames(noise(count * blockSize - 1000, first + 3), first);
        frames.erase(frames.begin(), frames.begin() + lostAtStart);
        cases.push_back({name, 1, mono, frames, silence});
    };
    numbered("frames_100_to_199", 100, 100, 0, 0);
    numbered("frames_from_40000", 20, 40000, 0, 0);
    numbered("frame_0_lost", 20, 0, 1, blockSize);
    numbered("frames_0_to_7_lost", 20, 0, 8, 8 * blockSize);
    numbered("frames_0_to_8_lost", 20, 0, 9, 0);
    numbered("frames_5_to_16", 12, 5, 0, 5 * blockSize);
    // Bytes that libFLAC passes over before the first frame and between two
    // others: the start of a frame of the other kind cut short (its header
    // intact), as an interrupted copy leaves it.
    const auto cutFrame = [&](bool variableSize) {
        const Bytes f = flacFrame(7, blockSize, 16, {noise(blockSize, 17)}, {variableSize, 9});
        return Bytes(f.begin(), f.begin() + 300);
    };
    numbered("frames_from_100_behind_cut_frames", 20, 100, 0, 0);
    cases.back().frames.insert(cases.back().frames.begin() + 10, cutFrame(true));
    cases.back().frames.insert(cases.back().frames.begin(), cutFrame(true));
    // Fixed-size frames among variable-size ones, each where its number says.
    const auto mixedSource = noise(12 * blockSize, 13);
    std::vector<Bytes> mixed;
    for (int k = 0; k < 12; ++k)
        mixed.push_back(flacFrame(
            k % 2 == 0 ? static_cast<std::uint64_t>(k) * blockSize : static_cast<std::uint64_t>(k), blockSize, 16,
            {std::vector<std::int32_t>(mixedSource.begin() + k * blockSize, mixedSource.begin() + (k + 1) * blockSize)},
            {k % 2 == 0, 9}));
    cases.push_back({"fixed_and_variable_size_frames", 1, mono, mixed, 0});

    // An encoder's stereo stream whose first 10 frames are cut.
    Bytes encoded = encodeWithFramework("flac", 300000, 2, 44100);
    const std::vector<std::size_t> starts = flacFrameStarts(encoded);
    ASSERT_GT(starts.size(), 20u);
    ASSERT_EQ(encoded[8] << 8 | encoded[9], blockSize);
    ASSERT_EQ(encoded[10] << 8 | encoded[11], blockSize);
    setFlacTotal(encoded, 0);
    std::fill(encoded.begin() + 26, encoded.begin() + 42, 0); // no MD5 signature
    encoded[4] |= 0x80;                                       // the stream info is the only metadata block
    std::vector<Bytes> cut;
    for (std::size_t k = 10; k < starts.size(); ++k)
        cut.emplace_back(encoded.begin() + static_cast<long>(starts[k]),
                         k + 1 < starts.size() ? encoded.begin() + static_cast<long>(starts[k + 1]) : encoded.end());
    cases.push_back({"encoded_first_10_cut", 2, Bytes(encoded.begin(), encoded.begin() + 42), cut, 0});

    // Sample numbers, blocks of two sizes: from 0, cut from far on, and the
    // first two blocks lost.
    auto variable = [&](const std::string& name, std::uint64_t first, int lostAtStart, int silence) {
        const auto source = noise(30000, 9);
        std::vector<Bytes> frames;
        for (int at = 0, k = 0; at < static_cast<int>(source.size()); ++k)
        {
            const int size = std::min(static_cast<int>(source.size()) - at, k % 2 == 0 ? blockSize : 1152);
            if (k >= lostAtStart)
                frames.push_back(flacFrame(first + static_cast<std::uint64_t>(at), size, 16,
                                           {std::vector<std::int32_t>(source.begin() + at, source.begin() + at + size)},
                                           {true, 9}));
            at += size;
        }
        cases.push_back({name, 1, mono, frames, silence});
    };
    variable("variable_from_0", 0, 0, 0);
    variable("variable_from_10000000", 10000000, 0, 0);
    variable("variable_first_two_lost", 0, 2, blockSize + 1152);
    variable("variable_from_10000000_behind_cut_frames", 10000000, 0, 0);
    cases.back().frames.insert(cases.back().frames.begin() + 3, cutFrame(false));
    cases.back().frames.insert(cases.back().frames.begin(), cutFrame(false));

    // Each case under equal block sizes, then under a smallest block size of
    // 16: the audio of `flac -d` for the first, which `flac -d` gives for
    // the second too, except where fixed-size frames lie among variable-size
    // ones (there libFLAC fills the gaps it sees between frame 1 at sample 1
    // and frame 2 at sample 8,192 with silence of its own).
    TempFolder tmp;
    for (const Case& c : cases)
    {
        std::vector<std::int16_t> expected;
        for (const int minBlock : {blockSize, 16})
        {
            Bytes file = c.header;
            file[8] = static_cast<std::uint8_t>(minBlock >> 8);
            file[9] = static_cast<std::uint8_t>(minBlock);
            for (const auto& f : c.frames)
                append(file, f);
            const std::string name = c.name + "_min" + std::to_string(minBlock) + ".flac";
            const Decoded out = decode(tmp, name, file);
            EXPECT_EQ(out.error, "") << name;
            const auto tool = decodedByFlacTool(tmp, name);
            if (!tool)
                GTEST_SKIP() << "flac is not installed";
            ASSERT_FALSE(tool->empty()) << name;
            if (minBlock == blockSize)
            {
                expected.assign(static_cast<std::size_t>(c.silenceInFront * c.channels), 0);
                expected.insert(expected.end(), tool->begin(), tool->end());
            }
            else if (c.name != "fixed_and_variable_size_frames")
                EXPECT_TRUE(std::equal(tool->begin(), tool->end(), expected.begin() + c.silenceInFront * c.channels,
                                       expected.end()))
                    << name;
            EXPECT_EQ(out.samples.size(), expected.size()) << name;
            EXPECT_TRUE(out.samples == expected) << name;
        }
    }
}
