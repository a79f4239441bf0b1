// Odd and hostile source files through the decoding road (opening, checking,
// decoding into the working copy): each ends with a clear error or with the
// audio it really holds, never with garbage, silence standing in for missing
// audio, an empty success or a runaway.
#include "pipeline/decoding/audio_source.h"
#include "pipeline/files/working_copy.h"
#include "support/captured_diagnostics.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

constexpr const char* damaged = "Audio file is damaged: ";
constexpr const char* unsupported = "Unsupported audio encoding: ";
constexpr const char* unreadable = "Cannot open audio file: ";
constexpr const char* badRate = "Unsupported sample rate: ";

// A file, and what decoding it must give: an exact frame count, or an error
// text (followed by the file's path).
struct Case
{
    std::string name;
    Bytes bytes;
    std::int64_t frames;
    const char* error;
};

Case frames(std::string name, Bytes bytes, std::int64_t n)
{
    return {std::move(name), std::move(bytes), n, nullptr};
}

Case fails(std::string name, Bytes bytes, const char* error)
{
    return {std::move(name), std::move(bytes), -1, error};
}

// The outcome of decoding: the frame count, or the error text.
std::string decode(const TempFolder& tmp, const std::string& name, int* sampleRate = nullptr)
{
    try
    {
        const auto info = makeWorkingCopy(tmp.path("in/" + name), tmp.path("out/copy.wav"));
        if (sampleRate != nullptr)
            *sampleRate = info.sampleRate;
        return std::to_string(info.numSamples) + " frames";
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}

void runTable(const std::vector<Case>& cases)
{
    TempFolder tmp;
    for (const auto& c : cases)
    {
        writeBytes(tmp.file("in/" + c.name), c.bytes);
        const std::string expected =
            c.error != nullptr ? std::string(c.error) + tmp.path("in/" + c.name) : std::to_string(c.frames) + " frames";
        EXPECT_EQ(decode(tmp, c.name), expected) << c.name;
    }
}

constexpr int N = 1000; // frames of the small PCM fixtures

Bytes stereo16(std::vector<Chunk> before = {}, std::vector<Chunk> after = {})
{
    std::vector<Chunk> chunks = std::move(before);
    chunks.push_back(fmtChunk(1, 2, 44100, 16));
    chunks.push_back(dataChunk(pcmData(N, 2, 2)));
    chunks.insert(chunks.end(), after.begin(), after.end());
    return wavFile(chunks);
}

// An RF64 file as a writer leaves it before it finishes: the container and
// data sizes say "see ds64", and the ds64 chunk still holds zeros.
Bytes unfinishedRf64(const Bytes& samples)
{
    return chunkFile("RF64", "WAVE",
                     {Chunk{"ds64", Bytes(28, 0)}, fmtChunk(1, 2, 44100, 16), dataChunk(samples, 0xFFFFFFFFu)},
                     0xFFFFFFFFu);
}

// N frames of 16-bit stereo audio whose first bytes look like chunks: an
// identifier, the size 8 and eight bytes, then ordinary samples; or (whole)
// one chunk that spans all of it.
Bytes chunkLikeAudio(bool whole = false, bool bigEndian = false)
{
    Bytes b;
    putId(b, "LIST");
    const std::uint32_t size = whole ? N * 4 - 8 : 8;
    bigEndian ? putBe(b, size, 4) : putLe(b, size, 4);
    if (whole)
        b.resize(N * 4, 'x');
    else
    {
        append(b, Bytes(8, 'x'));
        append(b, pcmData(N - 4, 2, 2, bigEndian));
    }
    return b;
}

Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

bool haveLame()
{
    return std::system("command -v lame > /dev/null 2>&1") == 0;
}

} // namespace

TEST(HostileFiles, WavEncodingsAreDecodedOrRefusedBeforeDecoding)
{
    runTable({
        frames("plain.wav", stereo16(), N),
        // Fewer valid bits than the container holds: left-justified samples,
        // decoded from their whole-byte containers.
        frames("bits12.wav", wavFile({fmtChunk(1, 2, 44100, 12), dataChunk(pcmData(N, 2, 2))}), N),
        frames("bits7.wav", wavFile({fmtChunk(1, 1, 44100, 7), dataChunk(pcmData(N, 1, 1))}), N),
        frames("bits20.wav", wavFile({fmtChunk(1, 2, 44100, 20), dataChunk(pcmData(N, 2, 3))}), N),
        frames("bits31.wav", wavFile({fmtChunk(1, 2, 44100, 31), dataChunk(pcmData(N, 2, 4))}), N),
        frames("bits8.wav", wavFile({fmtChunk(1, 2, 44100, 8), dataChunk(pcmData(N, 2, 1))}), N),
        frames("bits24.wav", wavFile({fmtChunk(1, 2, 44100, 24), dataChunk(pcmData(N, 2, 3))}), N),
        frames("int32.wav", wavFile({fmtChunk(1, 2, 44100, 32), dataChunk(pcmData(N, 2, 4))}), N),
        frames("float32.wav", wavFile({fmtChunk(3, 2, 44100, 32), dataChunk(Bytes(N * 8, 0))}), N),
        frames("ext24_6ch.wav", wavFile({extensibleFmtChunk(6, 48000, 24, 24, 1), dataChunk(pcmData(N, 6, 3))}), N),
        frames("ext20in24.wav", wavFile({extensibleFmtChunk(2, 48000, 24, 20, 1), dataChunk(pcmData(N, 2, 3))}), N),
        frames("extfloat.wav", wavFile({extensibleFmtChunk(2, 48000, 32, 32, 3), dataChunk(Bytes(N * 8, 0))}), N),
        // Encodings the decoder cannot turn into samples.
        fails("bits12_align3.wav", wavFile({fmtChunk(1, 2, 44100, 12, 3), dataChunk(pcmData(N, 1, 3))}), unsupported),
        fails("bits24_in32.wav", wavFile({fmtChunk(1, 2, 44100, 24, 8), dataChunk(pcmData(N, 2, 4))}), unsupported),
        fails("float16.wav", wavFile({fmtChunk(3, 2, 44100, 16), dataChunk(pcmData(N, 2, 2))}), unsupported),
        fails("float64.wav", wavFile({fmtChunk(3, 2, 44100, 64), dataChunk(Bytes(N * 16, 0))}), unsupported),
        fails("mulaw.wav", wavFile({fmtChunk(7, 1, 8000, 8), dataChunk(pcmData(N, 1, 1))}), unsupported),
        fails("adpcm.wav", wavFile({fmtChunk(2, 1, 22050, 4, 256), dataChunk(Bytes(4096, 0x11))}), unsupported),
        fails("vorbis_in_wav.wav", wavFile({fmtChunk(0x674f, 2, 44100, 16), dataChunk(pcmData(N, 2, 2))}), unsupported),
        fails("ext_mp3.wav", wavFile({extensibleFmtChunk(2, 44100, 16, 16, 0x55), dataChunk(pcmData(N, 2, 2))}),
              unsupported),
        fails("bits0.wav", wavFile({fmtChunk(1, 2, 44100, 0, 4), dataChunk(pcmData(N, 2, 2))}), unsupported),
        fails("bits33.wav", wavFile({fmtChunk(1, 1, 44100, 33, 5), dataChunk(Bytes(N * 5, 1))}), unsupported),
    });
}

TEST(HostileFiles, WavStructureIsCheckedBeforeTheFrameworkParsesIt)
{
    Chunk fmt18 = fmtChunk(1, 2, 44100, 16);
    fmt18.body.push_back(0); // cbSize 0
    fmt18.body.push_back(0);
    Chunk fmtClaims18 = fmtChunk(1, 2, 44100, 16);
    fmtClaims18.declared = 18;
    Chunk fmt14 = fmtChunk(1, 2, 44100, 16);
    fmt14.body.resize(14);
    Bytes partFrameAtEnd = pcmData(N, 2, 2);
    partFrameAtEnd.push_back(1); // half a frame
    partFrameAtEnd.push_back(2);
    std::vector<Case> cases = {
        frames("fmt18.wav", wavFile({fmt18, dataChunk(pcmData(N, 2, 2))}), N),
        fails("fmt_claims18.wav", wavFile({fmtClaims18, dataChunk(pcmData(N, 2, 2))}), damaged),
        fails("fmt14.wav", wavFile({fmt14, dataChunk(pcmData(N, 2, 2))}), damaged),
        fails("data_first.wav", wavFile({dataChunk(pcmData(N, 2, 2)), fmtChunk(1, 2, 44100, 16)}), damaged),
        fails("no_data.wav", wavFile({fmtChunk(1, 2, 44100, 16)}), damaged),
        fails("no_fmt.wav", wavFile({dataChunk(pcmData(N, 2, 2))}), damaged),
        fails("two_fmt.wav", wavFile({fmtChunk(1, 2, 44100, 16), fmtChunk(1, 1, 8000, 8), dataChunk(pcmData(N, 2, 2))}),
              damaged),
        // The container's own size is not trusted: a wrong one does not hide the audio.
        frames("riff_size0.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2))}, 0), N),
        frames("riff_size_huge.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2))}, 0xFFFFFFF0u), N),
        // A cut file keeps the whole frames it holds; a file that declares
        // audio but holds none of it is damaged, a well-formed empty one is not.
        frames("claims_4gb.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2), 0xFFFFFFF0u)}), N),
        fails("data_missing.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk({}, 4000)}), damaged),
        fails("data_one_byte.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk({7}, 4000)}), damaged),
        frames("data_empty.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk({})}), 0),
        frames("data_empty_then_list.wav",
               wavFile({fmtChunk(1, 2, 44100, 16), dataChunk({}), Chunk{"LIST", Bytes(10, 1)}}), 0),
        // A writer that never finished leaves the sizes of an empty file in
        // front of its audio: the audio runs to the end of the file.
        frames("unfinished.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2), 0)}, 36), N),
        frames("unfinished_part_frame.wav", wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(partFrameAtEnd, 0)}, 36), N),
        // Chunks after the audio are never looked at.
        frames("trailing_junk.wav", stereo16({}, {Chunk{"LIST", Bytes(10, 1), 0x7FFFFFFFu}}), N),
        fails("text.wav", Bytes{'R', 'I', 'F', 'X', 'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'}, unreadable),
        fails("rifx.wav", chunkFile("RIFX", "WAVE", {fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2))}),
              unreadable),
    };
    // Metadata chunks before the audio: of size 3 with and without their pad
    // byte, and claiming 2 GB in a small file.
    for (const std::string id : {"bext", "LIST", "cue ", "smpl"})
    {
        const std::string stem = id == "cue " ? "cue" : id;
        cases.push_back(frames(stem + "_3.wav", stereo16({Chunk{id, {1, 2, 3}}}), N));
        cases.push_back(
            fails(stem + "_3_unpadded.wav", stereo16({Chunk{id, {1, 2, 3}, std::nullopt, false}}), damaged));
        cases.push_back(fails(stem + "_2gb.wav", stereo16({Chunk{id, Bytes(3000, 0), 0x7FFFFFFFu}}), damaged));
    }
    runTable(cases);
}

TEST(HostileFiles, RatesAndChannelsOutsideWhatRecordingsUse)
{
    runTable({
        fails("rate10.wav", wavFile({fmtChunk(1, 2, 10, 16), dataChunk(pcmData(N, 2, 2))}), badRate),
        fails("rate11.wav", wavFile({fmtChunk(1, 2, 11, 16), dataChunk(pcmData(N, 2, 2))}), badRate),
        fails("rate3999.wav", wavFile({fmtChunk(1, 2, 3999, 16), dataChunk(pcmData(N, 2, 2))}), badRate),
        fails("rate2g.wav", wavFile({fmtChunk(1, 2, 0x80000000u, 16), dataChunk(pcmData(N, 2, 2))}), badRate),
        fails("rate4g.wav", wavFile({fmtChunk(1, 2, 0xFFFFFFFFu, 16), dataChunk(pcmData(N, 2, 2))}), badRate),
        frames("rate4000.wav", wavFile({fmtChunk(1, 2, 4000, 16), dataChunk(pcmData(N, 2, 2))}), N),
        frames("wide.wav", wavFile({fmtChunk(1, 64, 768000, 16), dataChunk(pcmData(1, 64, 2))}), 1),
        fails("rate0.wav", wavFile({fmtChunk(1, 2, 0, 16), dataChunk(pcmData(N, 2, 2))}), unreadable),
        fails("channels0.wav", wavFile({fmtChunk(1, 0, 44100, 16, 0), dataChunk(pcmData(N, 2, 2))}), unreadable),
    });
}

TEST(HostileFiles, Rf64FilesGiveTheirDataChunksLength)
{
    Bytes ds64;
    putLe(ds64, 0, 8);                                 // RIFF size, unused
    putLe(ds64, static_cast<std::uint64_t>(N) * 4, 8); // data size
    putLe(ds64, N, 8);
    putLe(ds64, 0, 4);
    Bytes rf64 = chunkFile("RF64", "WAVE",
                           {Chunk{"ds64", ds64}, fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(N, 2, 2), 0xFFFFFFFFu)},
                           0xFFFFFFFFu);
    Bytes emptyThenList = chunkFile("RF64", "WAVE",
                                    {Chunk{"ds64", Bytes(28, 0)}, fmtChunk(1, 2, 44100, 16), dataChunk({}, 0xFFFFFFFFu),
                                     Chunk{"LIST", Bytes(10, 1)}},
                                    0xFFFFFFFFu);
    Bytes riffSize;
    putLe(riffSize, emptyThenList.size() - 8, 8);
    std::copy(riffSize.begin(), riffSize.end(), emptyThenList.begin() + 20);
    runTable({
        frames("rf64.wav", rf64, N),
        // A writer that never finished: the 64-bit sizes are still zeros and
        // the audio runs to the end of the file.
        frames("rf64_unfinished.wav", unfinishedRf64(pcmData(10000, 2, 2)), 10000),
        // A finished empty file, and an empty data chunk followed by another
        // chunk that the file's size in its ds64 chunk holds.
        frames("rf64_empty.wav", unfinishedRf64({}), 0),
        frames("rf64_empty_then_list.wav", emptyThenList, 0),
    });
}

TEST(HostileFiles, UnfinishedFilesReadTheirAudioWhateverItLooksLike)
{
    // A writer that never finished leaves the sizes of an empty file: its
    // audio runs to the end of the file, even where its first bytes (or all
    // of them) look like chunks. Only a container whose own size was written
    // and holds whole chunks after an empty audio chunk is an empty file.
    const Chunk fmt = fmtChunk(1, 2, 44100, 16);
    const Chunk list{"LIST", Bytes(10, 1)};
    auto wav = [&](const Bytes& audio, std::optional<std::uint32_t> riffSize) {
        return wavFile({fmt, dataChunk(audio, 0)}, riffSize);
    };
    const std::uint32_t emptyFileSize = 36; // what a writer puts first: no audio
    const Bytes be16 = pcmData(N, 2, 2, true);
    auto aiff = [&](const Bytes& audio, std::uint32_t ssndSize, std::optional<std::uint32_t> formSize) {
        return chunkFile("FORM", "AIFF", {commChunk(2, 0, 16, 44100), ssndChunk(audio, 0, ssndSize)}, formSize);
    };
    const std::uint32_t emptyAiffSize = 4 + 26 + 16; // the form type, COMM and an SSND of 8
    Bytes listAfterContainer = wavFile({fmt, dataChunk({}), list});
    append(listAfterContainer, Bytes(40, 7)); // bytes after the container (an appended tag)
    runTable({
        frames("riff0_chunk_like.wav", wav(chunkLikeAudio(), 0), N),
        frames("riff0_one_chunk.wav", wav(chunkLikeAudio(true), 0), N),
        frames("riff_empty_chunk_like.wav", wav(chunkLikeAudio(), emptyFileSize), N),
        frames("riff_empty_one_chunk.wav", wav(chunkLikeAudio(true), emptyFileSize), N),
        frames("riff_unknown_one_chunk.wav", wav(chunkLikeAudio(true), 0xFFFFFFFFu), N),
        // The container's size written, the data chunk's not: the bytes are
        // audio unless they are whole chunks.
        frames("riff_written_audio.wav", wav(pcmData(N, 2, 2), std::nullopt), N),
        frames("riff_written_chunk_like.wav", wav(chunkLikeAudio(), std::nullopt), N),
        frames("rf64_unfinished_chunk_like.wav", unfinishedRf64(chunkLikeAudio()), N),
        frames("rf64_unfinished_one_chunk.wav", unfinishedRf64(chunkLikeAudio(true)), N),
        // A finished empty file: nothing after the data chunk, or chunks the
        // container holds. Its size not written: those bytes are audio.
        frames("riff0_empty.wav", wav({}, 0), 0),
        frames("empty_then_list_then_tag.wav", listAfterContainer, 0),
        frames("riff0_empty_then_list.wav", wavFile({fmt, dataChunk({}), list}, 0), 4), // its 18 bytes
        // Another audio chunk after an empty one: damaged, never empty.
        fails("empty_then_data.wav", wavFile({fmt, dataChunk({}), list, dataChunk(pcmData(N, 2, 2))}), damaged),
        fails("empty_then_ssnd.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk({}), list, ssndChunk(be16)}),
              damaged),
        // The same for AIFF: no frame count, a sound chunk of size 0 or 8.
        frames("ssnd8_chunk_like.aiff", aiff(chunkLikeAudio(false, true), 8, std::nullopt), N),
        frames("ssnd8_one_chunk_form_empty.aiff", aiff(chunkLikeAudio(true, true), 8, emptyAiffSize), N),
        frames("ssnd0_one_chunk_form_empty.aiff", aiff(chunkLikeAudio(true, true), 0, emptyAiffSize - 8), N),
        frames("ssnd8_one_chunk_form_unknown.aiff", aiff(chunkLikeAudio(true, true), 8, 0xFFFFFFFFu), N),
        frames("ssnd8_written_audio.aiff", aiff(be16, 8, std::nullopt), N),
    });
}

TEST(HostileFiles, FilesBeyondTheFrameworksSizeFieldsReadToTheirLastFrame)
{
    // Sparse files (silence that takes no disk space) with one frame written
    // at their end: an RF64 WAV of more than 4 GiB and an AIFF of more than
    // 2 GiB, whose sizes the framework's readers cannot hold. The framework
    // reads them behind headers of the same layout; the length is set after.
    TempFolder tmp;
    auto check = [&](const std::string& name, const Bytes& header, std::uint64_t frames, const Bytes& lastFrame) {
        writeBytes(tmp.file(name), header);
        ASSERT_EQ(::truncate(tmp.path(name).c_str(), static_cast<off_t>(header.size() + frames * 4)), 0);
        {
            juce::FileOutputStream out(tmp.file(name));
            ASSERT_TRUE(out.openedOk() && out.setPosition(static_cast<juce::int64>(header.size() + (frames - 1) * 4)));
            out.write(lastFrame.data(), lastFrame.size());
        }
        OpenedSource source = openAudioSource(tmp.file(name));
        ASSERT_EQ(source.status, SourceStatus::ok) << name;
        EXPECT_EQ(source.reader->lengthInSamples, static_cast<juce::int64>(frames)) << name;
        juce::AudioBuffer<float> tail(2, 2);
        ASSERT_TRUE(source.reader->read(&tail, 0, 2, static_cast<juce::int64>(frames) - 2, true, true));
        EXPECT_EQ(tail.getSample(0, 0), 0.0f) << name;
        EXPECT_FLOAT_EQ(tail.getSample(0, 1), 0x1234 / 32768.0f) << name;
        EXPECT_FLOAT_EQ(tail.getSample(1, 1), -0x1234 / 32768.0f) << name;
    };
    constexpr std::uint64_t rf64Frames = 1300000000u; // 5.2 GB of 16-bit stereo
    Bytes ds64;
    putLe(ds64, 0, 8);
    putLe(ds64, rf64Frames * 4, 8);
    putLe(ds64, rf64Frames, 8);
    putLe(ds64, 0, 4);
    check("big.wav",
          chunkFile("RF64", "WAVE", {Chunk{"ds64", ds64}, fmtChunk(1, 2, 44100, 16), dataChunk({}, 0xFFFFFFFFu)},
                    0xFFFFFFFFu),
          rf64Frames, {0x34, 0x12, 0xCC, 0xED});
    constexpr std::uint32_t aiffFrames = 700000000u; // 2.8 GB
    Bytes ssnd(8, 0);
    check("big.aiff", aiffFile({commChunk(2, aiffFrames, 16, 44100), Chunk{"SSND", ssnd, 8u + aiffFrames * 4u}}),
          aiffFrames, {0x12, 0x34, 0xED, 0xCC});
}

TEST(HostileFiles, AiffLengthsAreWhatTheFileHolds)
{
    const Bytes be16 = pcmData(N, 2, 2, true);
    Bytes cut = aiffFile({commChunk(2, N, 16, 44100), ssndChunk(be16)});
    cut.resize(cut.size() - 401);
    std::vector<Case> cases = {
        frames("plain.aiff", aiffFile({commChunk(2, N, 16, 44100), ssndChunk(be16)}), N),
        frames("plain.aif", aiffFile({commChunk(2, N, 16, 44100, "NONE"), ssndChunk(be16)}, true), N),
        frames("sowt.aiff", aiffFile({commChunk(2, N, 16, 44100, "sowt"), ssndChunk(pcmData(N, 2, 2))}, true), N),
        frames("fl32.aiff", aiffFile({commChunk(2, N, 32, 44100, "fl32"), ssndChunk(Bytes(N * 8, 0))}, true), N),
        frames("bits8.aiff", aiffFile({commChunk(1, N, 8, 44100), ssndChunk(pcmData(N, 1, 1, true))}), N),
        frames("bits12.aiff", aiffFile({commChunk(2, N, 12, 44100), ssndChunk(be16)}), N),
        frames("bits24.aiff", aiffFile({commChunk(2, N, 24, 48000), ssndChunk(pcmData(N, 2, 3, true))}), N),
        frames("ssnd_first.aiff", aiffFile({ssndChunk(be16), commChunk(2, N, 16, 44100)}), N),
        frames("ssnd_offset.aiff", aiffFile({commChunk(2, N, 16, 44100), ssndChunk(be16, 6)}), N),
        // Length claims beyond the file: 3 hours in 1,000 bytes, a cut file.
        frames("claims_3h.aiff",
               aiffFile(
                   {commChunk(2, 3u * 3600u * 44100u, 16, 44100), ssndChunk(pcmData(250, 2, 2, true), 0, 0xFFFFFFF0u)}),
               250),
        frames("cut.aiff", cut, N - 101),
        // Cut inside a chunk after the audio: the audio is whole.
        frames("trailing_cut.aiff",
               aiffFile({commChunk(2, N, 16, 44100), ssndChunk(be16), Chunk{"ID3 ", Bytes(100, 0), 1000u}}), N),
        // A frame count that was never written: the sound chunk holds the audio.
        frames("comm_frames0.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be16)}), N),
        // A writer that never finished: no frame count, and a sound chunk
        // whose size is 0 or covers only its offset and block size fields,
        // followed by the audio up to the end of the file.
        frames("unfinished_ssnd0.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be16, 0, 0u)}), N),
        frames("unfinished_ssnd8.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be16, 0, 8u)}), N),
        frames("unfinished_offset.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be16, 6, 8u)}), N),
        // Finished and empty: nothing follows the sound chunk, or another chunk does.
        frames("empty_ssnd8.aiff", aiffFile({commChunk(2, 0, 16, 44100), ssndChunk({})}), 0),
        frames("empty_ssnd8_then_mark.aiff",
               aiffFile({commChunk(2, 0, 16, 44100), ssndChunk({}), Chunk{"MARK", Bytes(2, 0)}}), 0),
        fails("ssnd_size4.aiff", aiffFile({commChunk(2, N, 16, 44100), Chunk{"SSND", Bytes(4, 0)}}), damaged),
        fails("ssnd_empty.aiff", aiffFile({commChunk(2, N, 16, 44100), ssndChunk({}, 0, 4008)}), damaged),
        frames("empty.aiff", aiffFile({commChunk(2, 0, 16, 44100)}), 0),
        fails("no_ssnd.aiff", aiffFile({commChunk(2, N, 16, 44100)}), damaged),
        fails("no_comm.aiff", aiffFile({ssndChunk(be16)}), damaged),
        fails("comm_short.aiff", aiffFile({Chunk{"COMM", Bytes(16, 0)}, ssndChunk(be16)}), damaged),
        fails("mark_2gb.aiff",
              aiffFile({Chunk{"MARK", Bytes(100, 0), 0x7FFFFFFFu}, commChunk(2, N, 16, 44100), ssndChunk(be16)}),
              damaged),
        fails("ulaw.aiff", aiffFile({commChunk(1, N, 16, 8000, "ulaw"), ssndChunk(pcmData(N, 1, 1))}, true),
              unsupported),
        fails("fl64.aiff", aiffFile({commChunk(2, N, 64, 44100, "fl64"), ssndChunk(Bytes(N * 16, 0))}, true),
              unsupported),
        fails("fl32_16.aiff", aiffFile({commChunk(2, N, 16, 44100, "fl32"), ssndChunk(be16)}, true), unsupported),
        fails("rate0.aiff", aiffFile({commChunk(2, N, 16, 0.0), ssndChunk(be16)}), unreadable),
        fails("rate10.aiff", aiffFile({commChunk(2, N, 16, 10.0), ssndChunk(be16)}), badRate),
    };
    runTable(cases);
}

TEST(HostileFiles, FractionalAiffRatesAreResampledToTheIntegerRate)
{
    TempFolder tmp;
    constexpr double rate = 22254.545454545;
    writeBytes(tmp.file("in/mac22k.aiff"),
               aiffFile({commChunk(1, 100000, 16, rate), ssndChunk(pcmData(100000, 1, 2, true))}));
    int outRate = 0;
    EXPECT_EQ(decode(tmp, "mac22k.aiff", &outRate),
              std::to_string(static_cast<long>(std::ceil(100000 / (rate / 22254)))) + " frames");
    EXPECT_EQ(outRate, 22254);
}

TEST(HostileFiles, SamplesAreReadFromWhereTheFileHoldsThem)
{
    // 16-bit containers declared as 12 bits, and files whose header lacks
    // the audio's length: the working copy holds exactly the samples of the
    // file, not memory that happened to be there nor bytes beside the audio.
    TempFolder tmp;
    const Bytes le = pcmData(N, 2, 2);
    const Bytes be = pcmData(N, 2, 2, true);
    writeBytes(tmp.file("in/w12.wav"), wavFile({fmtChunk(1, 2, 44100, 12), dataChunk(le)}));
    writeBytes(tmp.file("in/a12.aiff"), aiffFile({commChunk(2, N, 12, 44100), ssndChunk(be)}));
    writeBytes(tmp.file("in/unfinished.wav"),
               wavFile({Chunk{"JUNK", Bytes(52, 0)}, fmtChunk(1, 2, 44100, 16), dataChunk(le, 0)}, 0));
    writeBytes(tmp.file("in/comm0.aiff"), aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be, 4)}));
    writeBytes(tmp.file("in/unfinished_rf64.wav"), unfinishedRf64(le));
    writeBytes(tmp.file("in/unfinished.aiff"), aiffFile({commChunk(2, 0, 16, 44100), ssndChunk(be, 0, 8u)}));
    for (const std::string name :
         {"w12.wav", "a12.aiff", "unfinished.wav", "comm0.aiff", "unfinished_rf64.wav", "unfinished.aiff"})
    {
        ASSERT_EQ(decode(tmp, name), std::to_string(N) + " frames") << name;
        const auto copy = readBytes(tmp.file("out/copy.wav"));
        ASSERT_EQ(copy.size(), 104u + le.size()) << name;
        // Through 32-bit floats and back: within one step of 16 bits.
        int worst = 0;
        for (std::size_t i = 0; i < le.size() / 2; ++i)
            worst = std::max(worst, std::abs(static_cast<std::int16_t>(le16(le, 2 * i)) - sampleAt(copy, i)));
        EXPECT_LE(worst, 1) << name;
    }
}

TEST(HostileFiles, OggLengthsComeFromTheDecodedStreamNotItsLastGranule)
{
    constexpr int n = 5 * 44100;
    const Bytes ogg = encodeWithFramework("ogg", n, 2, 44100);
    const auto pages = oggPages(ogg);
    ASSERT_GE(pages.size(), 5u);
    const OggPage last = pages.back();
    ASSERT_EQ(oggGranule(ogg, last), n);

    auto withLastGranule = [&](std::int64_t granule) {
        Bytes b = ogg;
        setOggGranule(b, last, granule);
        return b;
    };
    // Cut after a page in the middle: the frames up to that page's granule.
    const OggPage middle = pages[pages.size() / 2];
    Bytes cut(ogg.begin(), ogg.begin() + static_cast<long>(middle.offset + middle.length));
    const std::int64_t cutFrames = oggGranule(ogg, middle);
    Bytes cutInsidePage(ogg.begin(), ogg.begin() + static_cast<long>(middle.offset + middle.length + 100));

    // Two streams one after the other (a chained file): one format or two.
    Bytes chained = ogg;
    append(chained, encodeWithFramework("ogg", n / 2, 2, 44100));
    Bytes mixed = ogg;
    append(mixed, encodeWithFramework("ogg", n / 2, 1, 44100));

    // An Ogg stream of another codec.
    Bytes opusHead = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
    const Bytes opus = oggPage(opusHead, 1234, 0, 2, 0);

    Bytes oggsJunk = {'O', 'g', 'g', 'S'};
    append(oggsJunk, randomBytes(5000, 3));

    runTable({
        frames("plain.ogg", ogg, n),
        frames("cut.ogg", cut, cutFrames),
        frames("cut_inside_page.ogg", cutInsidePage, cutFrames),
        frames("chained.ogg", chained, n + n / 2),
        fails("mixed_chain.ogg", mixed, unsupported),
        fails("opus.ogg", opus, unsupported),
        fails("oggs_junk.ogg", oggsJunk, damaged),
        fails("random.ogg", randomBytes(5000, 4), unreadable),
    });

    // A last granule that claims 10 minutes, or nearly 2^31 frames: the
    // stream ends where its packets end. Without a true last granule the
    // final packet's padding cannot be trimmed, so up to one block more.
    TempFolder tmp;
    for (const std::int64_t granule : {std::int64_t{600 * 44100}, std::int64_t{2147483000}})
    {
        writeBytes(tmp.file("in/long.ogg"), withLastGranule(granule));
        const std::string outcome = decode(tmp, "long.ogg");
        const long got = std::atol(outcome.c_str());
        EXPECT_GE(got, n) << outcome;
        EXPECT_LT(got, n + 4096) << outcome;
    }
    // A last granule of 0, before the audio's own end: what the stream
    // decodes to up to where it claims to end, never an empty success.
    writeBytes(tmp.file("in/zero.ogg"), withLastGranule(0));
    const std::string outcome = decode(tmp, "zero.ogg");
    EXPECT_TRUE(outcome == damaged + tmp.path("in/zero.ogg") || std::atol(outcome.c_str()) > 0) << outcome;
}

TEST(HostileFiles, OggHolesAreReadAsOpeningCountsThem)
{
    // Empty pages whose sequence numbers jump, inserted in the middle of a
    // stream after a page on which a packet ends: each is a hole that the
    // decoder reports, however many come in a row. Reading passes over them
    // as the count on opening does, and the file decodes to the very audio
    // of the stream without them.
    constexpr int n = 6 * 44100;
    const Bytes ogg = encodeWithFramework("ogg", n, 2, 44100);
    const auto pages = oggPages(ogg);
    std::size_t at = pages.size() / 2;
    while (at + 2 < pages.size() && (ogg[pages[at + 1].offset + 5] & 1) != 0) // continued packet
        ++at;
    auto withHoles = [&](std::uint32_t holes) {
        Bytes b(ogg.begin(), ogg.begin() + static_cast<long>(pages[at].offset + pages[at].length));
        const std::uint32_t serial = le32(ogg, pages[at].offset + 14), sequence = le32(ogg, pages[at].offset + 18);
        for (std::uint32_t h = 1; h <= holes; ++h)
        {
            Bytes page;
            putId(page, "OggS");
            putLe(page, 0, 2);
            putLe(page, ~std::uint64_t{0}, 8); // no packet ends here
            putLe(page, serial, 4);
            putLe(page, sequence + 2 * h, 4); // one page missing before each
            putLe(page, 0, 4);
            page.push_back(0); // no segments
            fixOggChecksum(page, {0, page.size()});
            append(b, page);
        }
        for (std::size_t p = at + 1; p < pages.size(); ++p)
        {
            Bytes page(ogg.begin() + static_cast<long>(pages[p].offset),
                       ogg.begin() + static_cast<long>(pages[p].offset + pages[p].length));
            const std::uint32_t renumbered = le32(page, 18) + 2 * holes;
            for (int i = 0; i < 4; ++i)
                page[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(renumbered >> (8 * i));
            fixOggChecksum(page, {0, page.size()});
            append(b, page);
        }
        return b;
    };
    TempFolder tmp;
    writeBytes(tmp.file("in/plain.ogg"), ogg);
    ASSERT_EQ(decode(tmp, "plain.ogg"), std::to_string(n) + " frames");
    const Bytes expected = readBytes(tmp.file("out/copy.wav"));
    for (const std::uint32_t holes : {1u, 16u, 17u, 20u, 1000u})
    {
        const std::string name = "holes" + std::to_string(holes) + ".ogg";
        writeBytes(tmp.file("in/" + name), withHoles(holes));
        CapturedDiagnostics diagnostics;
        EXPECT_EQ(decode(tmp, name), std::to_string(n) + " frames") << name;
        EXPECT_EQ(diagnostics.text(), "") << name;
        EXPECT_TRUE(readBytes(tmp.file("out/copy.wav")) == expected) << name;
    }
}

TEST(HostileFiles, AnOggStreamThatEndsBeforeItsCountedLengthIsDamaged)
{
    // Cut to half its size once it has been opened and counted (a file that
    // changes while it is read): an error, never the half as a success.
    TempFolder tmp;
    const Bytes ogg = encodeWithFramework("ogg", 6 * 44100, 2, 44100);
    writeBytes(tmp.file("in/cut_later.ogg"), ogg);
    const std::string path = tmp.path("in/cut_later.ogg");
    const std::string outcome = errorOf([&] {
        makeWorkingCopy(path, tmp.path("out/copy.wav"), {},
                        [&] { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(ogg.size() / 2)), 0); });
    });
    EXPECT_EQ(outcome, damaged + path);
}

TEST(HostileFiles, AFileCutAfterItWasOpenedIsDamagedWhateverItsFormat)
{
    // What a reader delivers is what it counted when the file was opened. A
    // file cut after that (a copy or download still running, a file being
    // replaced), before its audio is read or while it is read, fails as
    // damaged, never a shorter working copy as a success. A file cut before
    // it is opened opens with the audio it holds; the rest of it arriving
    // after it was opened changes nothing of that audio. Every format, real
    // files on disk: 16-bit WAV and RF64 (read straight from the file),
    // 24-bit WAV and AIFF (through the framework's readers), FLAC, MP3, Ogg.
    constexpr int n = 200000;
    TempFolder tmp;
    writeAudioFile(tmp.file("src/wav16.wav"), makeSignal(2, n, 44100), 2, 44100);
    writeAudioFile(tmp.file("src/wav24.wav"), makeSignal(2, n, 44100), 2, 44100, 24);
    writeAudioFile(tmp.file("src/aiff.aiff"), makeSignal(2, n, 44100), 2, 44100);
    writeAudioFile(tmp.file("src/flac.flac"), makeSignal(2, n, 44100), 2, 44100);
    Bytes ds64;
    putLe(ds64, 0, 8);
    putLe(ds64, static_cast<std::uint64_t>(n) * 4, 8);
    putLe(ds64, n, 8);
    putLe(ds64, 0, 4);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"wav16.wav", readBytes(tmp.file("src/wav16.wav"))},
        {"rf64.wav",
         chunkFile("RF64", "WAVE",
                   {Chunk{"ds64", ds64}, fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(n, 2, 2), 0xFFFFFFFFu)},
                   0xFFFFFFFFu)},
        {"wav24.wav", readBytes(tmp.file("src/wav24.wav"))},
        {"aiff.aiff", readBytes(tmp.file("src/aiff.aiff"))},
        {"flac.flac", readBytes(tmp.file("src/flac.flac"))},
        {"ogg.ogg", encodeWithFramework("ogg", n, 2, 44100)},
    };
    if (haveLame())
    {
        const std::string cmd =
            "lame --quiet -b 128 '" + tmp.path("src/wav16.wav") + "' '" + tmp.path("src/mp3.mp3") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        files.emplace_back("mp3.mp3", readBytes(tmp.file("src/mp3.mp3")));
    }

    CapturedDiagnostics diagnostics; // "Audio file ends early" for the headers that give the full length
    for (const auto& [name, full] : files)
    {
        SCOPED_TRACE(name);
        const std::string path = tmp.path("in/" + name), copy = tmp.path("out/copy.wav");
        const auto half = static_cast<off_t>(full.size() / 2);
        const auto outcome = [&](const StopCheck& stop, const std::function<void()>& onOpened) {
            try
            {
                return std::to_string(makeWorkingCopy(path, copy, stop, onOpened).numSamples) + " frames";
            }
            catch (const std::runtime_error& e)
            {
                return std::string(e.what());
            }
        };
        const auto cutTo = [&](off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); };

        // Whole: all of it.
        writeBytes(tmp.file("in/" + name), full);
        ASSERT_EQ(outcome({}, {}), std::to_string(n) + " frames");

        // Cut before it is opened: what it holds.
        writeBytes(tmp.file("in/" + name), full);
        cutTo(half);
        const std::string cutFirst = outcome({}, {});
        const std::int64_t held = std::atoll(cutFirst.c_str());
        EXPECT_TRUE(held > 0 && held < n) << cutFirst;
        const Bytes heldCopy = readBytes(juce::File(copy));

        // Cut before it is opened, the rest arriving once it was opened:
        // what it held when it was opened.
        const std::string grown = outcome({}, [&] {
            tmp.file("in/" + name).appendData(full.data() + half, full.size() - static_cast<std::size_t>(half));
        });
        EXPECT_EQ(grown, cutFirst);
        EXPECT_TRUE(readBytes(juce::File(copy)) == heldCopy);
        EXPECT_EQ(readBytes(tmp.file("in/" + name)), full);

        // Cut once it was opened, before its audio is read.
        writeBytes(tmp.file("in/" + name), full);
        EXPECT_EQ(outcome({}, [&] { cutTo(half); }), damaged + path);

        // Cut while its audio is read: at the second question whether to
        // stop after it was opened (before the second block of 65,536 frames
        // or, in a decoder, while the first is decoded).
        writeBytes(tmp.file("in/" + name), full);
        bool opened = false;
        int asked = 0;
        const std::string whileRead = outcome(
            [&] {
                if (opened && ++asked == 2)
                    cutTo(half);
                return false;
            },
            [&] { opened = true; });
        EXPECT_GE(asked, 2);
        EXPECT_EQ(whileRead, damaged + path);
    }
}

TEST(HostileFiles, FlacLengthsComeFromTheDecodedStream)
{
    constexpr int n = 44100;
    const Bytes flac = encodeWithFramework("flac", n, 2, 44100);
    ASSERT_GT(flac.size(), 100u);
    Bytes claims10min = flac, noTotal = flac, headerOnly(flac.begin(), flac.begin() + 42);
    setFlacTotal(claims10min, 600ull * 44100);
    setFlacTotal(noTotal, 0);
    // A second stream info block, claiming 10 minutes: the framework took the
    // last one it saw for the stream's length.
    Bytes twoInfos = flac;
    Bytes second(flac.begin() + 4, flac.begin() + 42);
    second[0] = flac[4] & 0x80; // the last-block flag moves to the copy
    twoInfos[4] &= 0x7F;
    Bytes claim(twoInfos.begin(), twoInfos.begin() + 26);
    setFlacTotal(claim, 600ull * 44100);
    std::copy(claim.begin() + 21, claim.begin() + 26, second.begin() + 17);
    twoInfos.insert(twoInfos.begin() + 42, second.begin(), second.end());
    Bytes id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    id3.resize(30, 0);
    append(id3, flac);
    // An application block shorter than its 4-byte id: libFLAC stops with its
    // "memory allocation error" state, which says nothing about memory here.
    Bytes shortApplication = flac;
    shortApplication[4] &= 0x7F;
    const Bytes application = {static_cast<std::uint8_t>(0x02 | (flac[4] & 0x80)), 0, 0, 2, 'a', 'b'};
    shortApplication.insert(shortApplication.begin() + 42, application.begin(), application.end());
    runTable({
        frames("plain.flac", flac, n),
        frames("claims_10min.flac", claims10min, n),
        frames("no_total.flac", noTotal, n),
        frames("id3.flac", id3, n),
        fails("header_only.flac", headerOnly, damaged),
        fails("two_stream_infos.flac", twoInfos, damaged),
        fails("short_application.flac", shortApplication, damaged),
        fails("random.flac", randomBytes(5000, 5), unreadable),
    });
}

TEST(HostileFiles, AFlacWithoutItsTotalIsDecodedOnceOnOpening)
{
    // Opening counts the frames by decoding the stream; the framework's reader
    // must not decode it all again (with no stop check) to find the total that
    // the stream info leaves out. The same audio either way.
    constexpr int n = 10 * 44100;
    const Bytes withTotal = encodeWithFramework("flac", n, 2, 44100);
    Bytes noTotal = withTotal;
    setFlacTotal(noTotal, 0);
    // A total of 2^32: the framework's reader kept its low 32 bits, 0.
    Bytes low32Zero = withTotal;
    setFlacTotal(low32Zero, std::uint64_t{1} << 32);
    Bytes id3NoTotal = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    id3NoTotal.resize(30, 0);
    append(id3NoTotal, noTotal);
    juce::AudioBuffer<float> expected(2, n);
    for (const Bytes* flac : std::vector<const Bytes*>{&withTotal, &noTotal, &low32Zero, &id3NoTotal})
    {
        std::int64_t bytesRead = 0;
        OpenedSource source = openAudioSource(std::make_unique<CountingStream>(*flac, bytesRead), "flac");
        ASSERT_EQ(source.status, SourceStatus::ok);
        EXPECT_LT(bytesRead, static_cast<std::int64_t>(flac->size() * 3 / 2));
        ASSERT_EQ(source.reader->lengthInSamples, n);
        juce::AudioBuffer<float> decoded(2, n);
        ASSERT_TRUE(source.reader->read(&decoded, 0, n, 0, true, true));
        if (flac == &withTotal)
            expected.makeCopyOf(decoded);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; i += 997)
                ASSERT_EQ(decoded.getSample(c, i), expected.getSample(c, i)) << c << " " << i;
    }
}

TEST(HostileFiles, Mp3IsDecodedGaplessAndGarbageIsRefused)
{
    const Bytes tiny = {0xff, 0xf3, 0x55, 0x55, 0x00, 0x04, 0x10, 0x55, 0x55, 0x00, 0x04, 0x10, 0x55, 0x55};
    std::vector<Case> cases = {
        fails("tiny.mp3", tiny, unreadable),
        fails("flac.mp3", encodeWithFramework("flac", 44100, 2, 44100), unreadable),
        fails("wav.mp3", stereo16(), unreadable),
        fails("empty.mp3", {}, unreadable),
    };
    for (unsigned seed = 1; seed <= 8; ++seed)
        cases.push_back(fails("random" + std::to_string(seed) + ".mp3", randomBytes(20000, seed), unreadable));
    runTable(cases);

    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    TempFolder tmp;
    struct Encoded
    {
        const char* name;
        int rate, channels, frames;
        const char* options;
    };
    const Encoded encoded[] = {
        {"stereo44.mp3", 44100, 2, 88200, "-b 128"},
        {"vbr48.mp3", 48000, 2, 50000, "-V 2"},
        {"mono22.mp3", 22050, 1, 44100, "-b 64"},
        {"mono8.mp3", 8000, 1, 16000, "-b 32"},
        {"tagged.mp3", 44100, 2, 30000, "-b 128 --add-id3v2 --tt Title --ta Artist"},
    };
    for (const auto& e : encoded)
    {
        writeAudioFile(tmp.file("src.wav"), makeSignal(e.channels, e.frames, e.rate, 0.5f), e.channels, e.rate);
        const std::string cmd = std::string("lame --quiet ") + e.options + " '" + tmp.path("src.wav") + "' '"
                                + tmp.path(std::string("in/") + e.name) + "'";
        tmp.file("in").createDirectory();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(decode(tmp, e.name), std::to_string(e.frames) + " frames") << e.name;
    }
}

TEST(HostileFiles, Mp3FramesLineUpWithTheEncodedSamples)
{
    if (!haveLame())
        GTEST_SKIP() << "lame is not installed";
    // A click every 10,000 samples: decoded, each lies where it was encoded,
    // not an encoder delay later.
    TempFolder tmp;
    constexpr int n = 60000;
    std::vector<float> clicks(n, 0.0f);
    for (int i = 5000; i < n; i += 10000)
        clicks[static_cast<std::size_t>(i)] = 0.9f;
    writeAudioFile(tmp.file("clicks.wav"), clicks, 1, 44100);
    const std::string cmd = "lame --quiet -b 256 '" + tmp.path("clicks.wav") + "' '" + tmp.path("clicks.mp3") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    OpenedSource mp3 = openAudioSource(tmp.file("clicks.mp3"));
    ASSERT_EQ(mp3.status, SourceStatus::ok);
    ASSERT_EQ(mp3.reader->lengthInSamples, n);
    juce::AudioBuffer<float> decoded(1, n);
    ASSERT_TRUE(mp3.reader->read(&decoded, 0, n, 0, true, false));
    for (int at = 5000; at < n; at += 10000)
    {
        int peak = at - 50;
        for (int i = at - 50; i <= at + 50; ++i)
            if (std::fabs(decoded.getSample(0, i)) > std::fabs(decoded.getSample(0, peak)))
                peak = i;
        EXPECT_NEAR(peak, at, 1) << at;
    }
}

TEST(HostileFiles, AStopEndsCheckingCountingAndDecodingAtOnce)
{
    TempFolder tmp;
    constexpr int n = 10 * 44100;
    std::vector<Chunk> manyChunks(3000, Chunk{"junk", {}});
    manyChunks.push_back(fmtChunk(1, 2, 44100, 16));
    manyChunks.push_back(dataChunk(pcmData(N, 2, 2)));
    writeBytes(tmp.file("in/chunks.wav"), wavFile(manyChunks));
    writeBytes(tmp.file("in/long.flac"), encodeWithFramework("flac", n, 2, 44100));
    writeBytes(tmp.file("in/long.ogg"), encodeWithFramework("ogg", n, 2, 44100));
    writeBytes(tmp.file("in/long.wav"), encodeWithFramework("wav", n, 2, 44100));
    // 400 frames of 65,535 samples in 8 channels, each a few bytes, and no total.
    Bytes bomb = flacStreamInfo(65535, 65535, 8, 16, 0);
    for (std::uint32_t k = 0; k < 400; ++k)
        append(bomb, flacFrame(k, 65535, 16, std::vector<std::vector<std::int32_t>>(8, {1000})));
    writeBytes(tmp.file("in/bomb.flac"), bomb);
    struct Case
    {
        const char* name;
        int stopAtLook;
        bool copyStarted; // false: stopped while the file was checked or counted
        int framesWritten;
    };
    std::vector<Case> cases = {
        {"chunks.wav", 2, false, 0},
        {"long.flac", 3, false, 0},
        {"long.ogg", 2, false, 0},
        {"long.wav", 3, true, 2 * 65536},
    };
    cases.push_back({"bomb.flac", 20, false, 0});
    if (haveLame())
    {
        writeAudioFile(tmp.file("src.wav"), makeSignal(2, n, 44100), 2, 44100);
        const std::string cmd = "lame --quiet -b 128 '" + tmp.path("src.wav") + "' '" + tmp.path("in/long.mp3") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        cases.push_back({"long.mp3", 5, false, 0});
    }
    for (const auto& c : cases)
    {
        tmp.file("out").deleteRecursively();
        int looks = 0, looksAfterStop = 0;
        const auto info = makeWorkingCopy(tmp.path(std::string("in/") + c.name), tmp.path("out/copy.wav"), [&] {
            if (++looks > c.stopAtLook)
                ++looksAfterStop;
            return looks >= c.stopAtLook;
        });
        EXPECT_TRUE(info.stopped) << c.name;
        EXPECT_EQ(looks >= c.stopAtLook, true) << c.name;
        EXPECT_LE(looksAfterStop, 3) << c.name; // the work ended at once
        EXPECT_EQ(tmp.file("out/copy.wav").exists(), c.copyStarted) << c.name;
        EXPECT_EQ(info.numSamples, c.framesWritten) << c.name;
    }

    // A stop while the compressed formats decode into the copy: their readers
    // ask the stop check too, and a stop is not taken for a source that ends
    // early.
    for (const std::string name : {"long.flac", "bomb.flac", "long.ogg", "long.mp3"})
    {
        if (!tmp.file("in/" + name).exists())
            continue;
        tmp.file("out").deleteRecursively();
        CapturedDiagnostics diagnostics;
        bool opened = false;
        int looks = 0, looksAfterStop = 0;
        const auto info = makeWorkingCopy(
            tmp.path("in/" + name), tmp.path("out/copy.wav"),
            [&] {
                if (!opened)
                    return false;
                if (++looks > 2)
                    ++looksAfterStop;
                return looks >= 2;
            },
            [&] { opened = true; });
        EXPECT_TRUE(info.stopped) << name;
        EXPECT_LE(looksAfterStop, 3) << name;
        EXPECT_TRUE(tmp.file("out/copy.wav").exists()) << name;
        EXPECT_LT(info.numSamples, n) << name;
        EXPECT_EQ(diagnostics.text(), "") << name;
    }
}

TEST(HostileFiles, DecodeBuffersAreClearedBeforeEveryRead)
{
    // A decoder that reports success without writing (as the framework's WAV
    // reader does for bit depths it cannot decode) leaves silence, never the
    // audio that the memory held before.
    class SilentLiar final : public juce::AudioFormatReader
    {
    public:
        SilentLiar() : juce::AudioFormatReader(nullptr, "liar")
        {
            sampleRate = 44100;
            numChannels = 2;
            lengthInSamples = 200000;
            bitsPerSample = 32;
            usesFloatingPointData = true;
        }
        bool readSamples(int* const*, int, int, juce::int64, int) override { return true; }
    };
    TempFolder tmp;
    for (int run = 0; run < 2; ++run)
    {
        // A loud decode first, so that freed memory holds audio.
        writeBytes(tmp.file("loud.wav"), wavFile({fmtChunk(1, 2, 44100, 16), dataChunk(pcmData(200000, 2, 2))}));
        makeWorkingCopy(tmp.path("loud.wav"), tmp.path("out/loud.wav"));
        SilentLiar liar;
        ASSERT_EQ(decodeToWorkingCopy(liar, "liar", tmp.path("out/liar.wav")).numSamples, 200000);
        const auto copy = readBytes(tmp.file("out/liar.wav"));
        ASSERT_EQ(copy.size(), 104u + 800000u);
        EXPECT_TRUE(std::all_of(copy.begin() + 104, copy.end(), [](std::uint8_t b) { return b == 0; }));
    }
}
