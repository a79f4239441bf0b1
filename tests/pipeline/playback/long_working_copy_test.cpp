// Working copies up to the longest length the analysis accepts (2^31 - 1
// frames): reading them for playback, playing and writing near that length,
// where a frame position plus a step no longer fits an int and the file
// passes 4 GiB. Sparse files stand in for the long recordings: they take no
// disk space but their header and their last frames, and read as zeros
// elsewhere.

#include "pipeline/analysis/engine_timing.h"
#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/files/wav16_file.h"
#include "pipeline/files/wav_file_writer.h"
#include "pipeline/files/working_copy.h"
#include "pipeline/playback/realtime_source.h"

#include "realtime_fixtures.h"
#include "tests/pipeline/audio_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro {
namespace {

using test::Bytes;
using test::TempFolder;

constexpr std::int64_t cap = maxWorkingCopyFrames;

// The 16-bit sample of frame f, channel c in the part of a sparse file that
// is written, and as the reading gives it.
std::uint16_t tailBits(std::int64_t frame, int channel)
{
    return static_cast<std::uint16_t>((frame * 7919 + channel * 4099) & 0xFFFF);
}

float tailSample(std::int64_t frame, int channel)
{
    return static_cast<float>(static_cast<std::int16_t>(tailBits(frame, channel))) / 32768.0f;
}

// A 16-bit PCM WAV of `frames` frames at 44,100 Hz of which only the header
// and the last `tailFrames` frames (tailBits) are on disk. The 32-bit form
// while the data fits its size field (the container size saturated), else
// the 64-bit one.
void writeSparseWav(const juce::File& file, int channels, std::int64_t frames, int tailFrames)
{
    const auto dataBytes = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels) * 2;
    Bytes header;
    if (dataBytes <= 0xFFFFFFFFull)
    {
        header = test::wavFile(
            {test::fmtChunk(1, channels, 44100, 16), test::dataChunk({}, static_cast<std::uint32_t>(dataBytes))},
            0xFFFFFFFFu);
    }
    else
    {
        Bytes ds64;
        test::putLe(ds64, dataBytes + 72, 8); // the container: "WAVE", ds64, fmt and data
        test::putLe(ds64, dataBytes, 8);
        test::putLe(ds64, static_cast<std::uint64_t>(frames), 8);
        test::putLe(ds64, 0, 4);
        header = test::chunkFile(
            "RF64", "WAVE", {{"ds64", ds64}, test::fmtChunk(1, channels, 44100, 16), test::dataChunk({}, 0xFFFFFFFFu)},
            0xFFFFFFFFu);
    }
    Bytes tail;
    for (std::int64_t f = frames - tailFrames; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            test::putLe(tail, tailBits(f, c), 2);

    const std::string path = file.getFullPathName().toStdString();
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0) << path;
    const auto dataStart = static_cast<off_t>(header.size());
    const auto tailStart = dataStart + static_cast<off_t>((frames - tailFrames) * channels * 2);
    EXPECT_EQ(::pwrite(descriptor, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    EXPECT_EQ(::pwrite(descriptor, tail.data(), tail.size(), tailStart), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(::ftruncate(descriptor, dataStart + static_cast<off_t>(dataBytes)), 0);
    ::close(descriptor);
}

// Bytes 4 to 7 of a file: the container size of a 32-bit WAV.
std::uint32_t containerSize(const juce::File& file)
{
    juce::FileInputStream in(file);
    in.setPosition(4);
    return static_cast<std::uint32_t>(in.readInt());
}

// The reading steps through the file 65,536 frames at a time; near the frame
// cap a position plus a step passes 2^31 - 1. The last frames of the longest
// working copy, in the 32-bit form (mono, 4 GiB less 2 bytes of data) and in
// the 64-bit one (stereo, 8 GiB), come back as written, and frames asked for
// past the end as zeros.
TEST(LongWorkingCopyTest, TheLastFramesBeforeTheFrameCapAreRead)
{
    TempFolder folder("nelvaro_long");
    constexpr int tailFrames = 300000;
    constexpr int asked = 3 * 65536 + 3403; // the last step starts 3,395 frames before the cap
    constexpr int pastTheEnd = 1000;
    for (const int channels : {1, 2})
    {
        SCOPED_TRACE(channels);
        const auto file = folder.file("long" + std::to_string(channels) + ".wav");
        writeSparseWav(file, channels, cap, tailFrames);
        const Wav16File wav(file.getFullPathName().toStdString());
        ASSERT_TRUE(wav.isReadable());
        ASSERT_EQ(wav.getLengthInFrames(), cap);

        // Up to the cap, and then across it.
        for (const std::int64_t end : {cap, cap + pastTheEnd})
        {
            const std::int64_t first = cap - asked;
            const auto count = static_cast<std::size_t>(end - first);
            std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(count, 9.0f));
            std::vector<float*> pointers;
            for (auto& p : planes)
                pointers.push_back(p.data());
            EXPECT_TRUE(readWav16Frames(wav, pointers.data(), channels, first, end - first));
            for (int c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < count; ++i)
                {
                    const std::int64_t frame = first + static_cast<std::int64_t>(i);
                    const float expected = frame < cap ? tailSample(frame, c) : 0.0f;
                    if (planes[static_cast<std::size_t>(c)][i] != expected)
                    {
                        ADD_FAILURE() << "channel " << c << ", frame " << frame << " of a read to " << end << ": "
                                      << planes[static_cast<std::size_t>(c)][i] << ", expected " << expected;
                        break;
                    }
                }
        }
    }
}

// Mono floats of the longest length that cost almost no memory: anonymous
// pages that read as zeros; the last frames hold tailSample. Read only once
// made, so a source that wrote to its audio would crash.
class CapLengthAudio
{
public:
    explicit CapLengthAudio(int tailFrames)
    {
        void* mapped =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED)
            return;
        data = static_cast<float*>(mapped);
        for (std::int64_t f = cap - tailFrames; f < cap; ++f)
            data[f] = tailSample(f, 0);
        ::mprotect(mapped, bytes, PROT_READ);
    }
    ~CapLengthAudio()
    {
        if (data != nullptr)
            ::munmap(data, bytes);
    }
    CapLengthAudio(const CapLengthAudio&) = delete;
    CapLengthAudio& operator=(const CapLengthAudio&) = delete;

    float* data = nullptr;

private:
    const std::size_t bytes = static_cast<std::size_t>(cap) * sizeof(float);
};

// A result whose audio is already in memory, as the analysis thread hands it
// over.
ProcessResult preparedResult(juce::AudioBuffer<float> audio, const ParameterTimeline& timeline, const std::string& name)
{
    auto prepared = std::make_shared<PreparedAudio>();
    prepared->wavPath = name;
    prepared->numChannels = audio.getNumChannels();
    prepared->sampleRate = 44100;
    prepared->numSamples = audio.getNumSamples();
    prepared->audio = std::move(audio);
    for (int c = 0; c < prepared->numChannels; ++c)
        prepared->engines.push_back(
            ChannelProcessor{SpectralProcessor(prepared->sampleRate, EngineTiming::historyFrames), 0.0f});
    scheduleTimeline(*prepared, timeline);

    ProcessResult result;
    result.wavPath = name;
    result.timeline = timeline;
    result.numChannels = prepared->numChannels;
    result.sampleRate = prepared->sampleRate;
    result.numSamples = prepared->numSamples;
    result.preparedAudio = prepared;
    return result;
}

// Played from a seek shortly before the cap to past the end, the longest file
// sounds as a short file with the same last frames does from the same
// distance to its end (processed and original), and playback stops at the
// cap.
TEST(LongWorkingCopyTest, PlaybackNearTheFrameCapSoundsAsNearTheEndOfAShortFile)
{
    constexpr int tailFrames = 40000;
    constexpr int fromEnd = 20000;
    const CapLengthAudio longAudio(tailFrames);
    ASSERT_NE(longAudio.data, nullptr);
    float* const longChannels[] = {longAudio.data};
    juce::AudioBuffer<float> shortAudio(1, tailFrames);
    std::copy_n(longAudio.data + (cap - tailFrames), tailFrames, shortAudio.getWritePointer(0));

    const ParameterTimeline timeline{{0, test::activeSet()}};
    RealtimeNelvaro atCap, reference;
    atCap.loadResult(
        preparedResult(juce::AudioBuffer<float>(longChannels, 1, static_cast<int>(cap)), timeline, "long.wav"));
    reference.loadResult(preparedResult(std::move(shortAudio), timeline, "short.wav"));
    ASSERT_EQ(atCap.getTotalLength(), cap);

    for (const bool original : {false, true})
    {
        SCOPED_TRACE(original ? "original" : "processed");
        atCap.setPlayOriginal(original);
        reference.setPlayOriginal(original);
        atCap.setNextReadPosition(cap - fromEnd);
        reference.setNextReadPosition(tailFrames - fromEnd);
        const auto heard = test::play(atCap, 1, fromEnd + 3000, 512);
        const auto expected = test::play(reference, 1, fromEnd + 3000, 512);
        EXPECT_EQ(atCap.getNextReadPosition(), cap);
        EXPECT_EQ(reference.getNextReadPosition(), tailFrames);
        EXPECT_GT(heard.getMagnitude(0, 0, fromEnd), 0.01f);
        EXPECT_EQ(heard.getMagnitude(0, fromEnd, 3000), 0.0f);
        EXPECT_EQ(std::memcmp(heard.getReadPointer(0), expected.getReadPointer(0), sizeof(float) * (fromEnd + 3000)),
                  0);
    }
}

// A file stream that leaves blocks of zeros as holes, so that the
// framework's writer writes gigabytes of silence in moments and in no disk
// space. The file ends where the furthest block ended.
class HoleLeavingStream final : public juce::FileOutputStream
{
public:
    explicit HoleLeavingStream(const juce::File& file) : juce::FileOutputStream(file) {}

    ~HoleLeavingStream() override
    {
        if (setPosition(end))
            truncate();
    }

    bool write(const void* data, std::size_t bytes) override
    {
        const auto* p = static_cast<const char*>(data);
        const bool silent = bytes >= 4096 && std::all_of(p, p + bytes, [](char c) { return c == 0; });
        const bool ok = silent ? setPosition(getPosition() + static_cast<juce::int64>(bytes))
                               : juce::FileOutputStream::write(data, bytes);
        end = std::max(end, getPosition());
        return ok;
    }

private:
    juce::int64 end = 0;
};

// The 32-bit form of WAV keeps the container size (the file's length less 8)
// in 32 bits. A working copy just below the frame cap has 4 GiB less 16 bytes
// of data, which still fit the data chunk's size, but the container size does
// not fit: finished, the file says the largest size it can, and the
// framework's reader and the working copy's find all of its audio. (A few
// seconds: the writer converts 2^31 samples.)
TEST(LongWorkingCopyTest, AFileOfAlmostFourGibibytesOfDataReadsBackWhole)
{
    TempFolder folder("nelvaro_long");
    const auto file = folder.file("copy.wav");
    constexpr int frames = static_cast<int>(cap) - 7; // 2^32 - 16 bytes
    constexpr int tailFrames = 1000;
    std::unique_ptr<juce::FileOutputStream> stream = std::make_unique<HoleLeavingStream>(file);
    auto writer = createWav16Writer(stream, 1, 44100);
    ASSERT_NE(writer, nullptr);
    // Silence straight to the writer, then the last frames.
    const std::vector<int> silence(1 << 20, 0);
    const int* silent[] = {silence.data(), nullptr};
    for (int written = 0; written < frames - tailFrames;)
    {
        const int n = std::min(static_cast<int>(silence.size()), frames - tailFrames - written);
        ASSERT_TRUE(writer->write(silent, n));
        written += n;
    }
    std::vector<float> tail(tailFrames);
    for (int i = 0; i < tailFrames; ++i)
        tail[static_cast<std::size_t>(i)] = tailSample(frames - tailFrames + i, 0);
    const float* planes[] = {tail.data()};
    ASSERT_TRUE(writeFloatsAs16BitSteps(*writer, planes, 1, tailFrames));
    finishWav16Writer(writer, file);

    EXPECT_EQ(file.getSize(), 104 + 2 * static_cast<juce::int64>(frames));
    EXPECT_EQ(containerSize(file), 0xFFFFFFFFu);
    EXPECT_TRUE(isComplete16BitWav(file, 1, frames));
    const Wav16File wav(file.getFullPathName().toStdString());
    ASSERT_EQ(wav.getLengthInFrames(), frames);
    std::vector<float> last(tailFrames);
    float* pointers[] = {last.data()};
    EXPECT_EQ(wav.read(pointers, 1, frames - tailFrames, tailFrames), tailFrames);
    EXPECT_EQ(last, tail);
}

} // namespace
} // namespace nelvaro
