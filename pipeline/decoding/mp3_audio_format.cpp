#include "pipeline/decoding/mp3_audio_format.h"

#include "pipeline/decoding/input_streams.h"

#include <mpg123.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace nelvaro {

namespace {

const char* const mp3FormatName = "MP3 file";

// The most an encoder writes into a LAME tag: a delay of at most one frame
// of 1,152 samples (LAME and FFmpeg write 576), and a padding of at most one
// frame plus 576 samples (the frame filled up and the encoder's look-ahead).
// A forged tag asks for up to 4,095 of each.
constexpr int maxEncoderDelay = 1152;
constexpr int encoderLookAhead = 576;

std::uint32_t bigEndian32(const unsigned char* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16)
           | (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The names that begin the LAME extension of an Info (or Xing) tag, as the
// encoders that write one put them there: LAME ("LAME3.100", and "L3.99r" of
// some 3.99 builds) and FFmpeg's libavformat and libavcodec ("Lavf58.76",
// "Lavc60.31"). name points to at least 5 bytes.
bool namesGaplessEncoder(const unsigned char* name)
{
    for (const char* marker : {"LAME", "L3.99", "Lavf", "Lavc"})
        if (std::memcmp(name, marker, std::strlen(marker)) == 0)
            return true;
    return false;
}

// What an Info (or Xing) tag in the first frame says.
struct GaplessTag
{
    bool present = false;     // the first frame is a tag, not audio
    bool hasDelays = false;   // its LAME extension gives the encoder delay and padding
    std::int64_t frames = -1; // audio frames after the tag frame; -1 when not given
    int delay = 0;
    int padding = 0;
};

// Reads the tag from the first frame's header and body (the body as libmpg123
// holds it: CRC first when the header announces one). Layer III only.
GaplessTag readGaplessTag(unsigned long header, const unsigned char* body, std::size_t bytes)
{
    GaplessTag tag;
    const unsigned long version = (header >> 19) & 3u; // 3: MPEG-1; 2: MPEG-2; 0: MPEG-2.5
    const bool layer3 = ((header >> 17) & 3u) == 1u;
    const bool mono = ((header >> 6) & 3u) == 3u;
    const bool crc = ((header >> 16) & 1u) == 0u;
    if (body == nullptr || !layer3)
        return tag;
    const std::size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    auto tagAt = [&](std::size_t at) {
        return at + 8 <= bytes && (std::memcmp(body + at, "Info", 4) == 0 || std::memcmp(body + at, "Xing", 4) == 0);
    };
    // The tag follows the side information. Behind a CRC, LAME writes it
    // where it would lie without one (2 bytes earlier); look there first.
    std::size_t at = sideInfo;
    if (!tagAt(at))
    {
        at += 2;
        if (!crc || !tagAt(at))
            return tag;
    }
    tag.present = true;
    const std::uint32_t flags = bigEndian32(body + at + 4);
    at += 8;
    if ((flags & 1u) != 0)
    {
        if (at + 4 > bytes)
            return tag;
        tag.frames = bigEndian32(body + at);
        at += 4;
    }
    at += ((flags & 2u) != 0 ? 4 : 0) + ((flags & 4u) != 0 ? 100 : 0) + ((flags & 8u) != 0 ? 4 : 0);
    // The LAME extension: the encoder's name and settings, then the delay
    // and the padding in 12 bits each, 21 bytes in. Only encoders that write
    // it name themselves there; after another encoder's tag the bytes mean
    // nothing.
    if (at + 24 > bytes || !namesGaplessEncoder(body + at))
        return tag;
    const unsigned char* d = body + at + 21;
    tag.hasDelays = true;
    tag.delay = (d[0] << 4) | (d[1] >> 4);
    tag.padding = ((d[1] & 0x0F) << 8) | d[2];
    return tag;
}

class Mp3Reader final : public OpeningReader
{
public:
    explicit Mp3Reader(juce::InputStream* in) : OpeningReader(in, mp3FormatName) {}

    ~Mp3Reader() override { close(); }

    SourceStatus open(const StopCheck& stop) override
    {
        stopCheck = stop;
        GaplessTag tag;
        int spf = 0;
        if (!openHandle(&tag, &spf))
            return stopped ? SourceStatus::stopped : SourceStatus::notReadable;
        numChannels = static_cast<unsigned int>(formatChannels);
        sampleRate = static_cast<double>(formatRate);
        bitsPerSample = 32;
        usesFloatingPointData = true;

        // Count the frames by decoding up to the end or the first change of
        // format: headers alone do not tell where the audio of the first
        // format ends.
        const std::int64_t decoded = countDecoded();
        if (stopped)
            return SourceStatus::stopped;

        // Gapless: the tag frame (decoded as silence), the encoder delay and
        // the decoder's delay go at the start; the padding at the end, when
        // the tag's frame count is this stream's. Each no more than an
        // encoder writes.
        std::int64_t end = decoded;
        if (tag.present)
        {
            begin = spf;
            if (tag.hasDelays)
            {
                long decoderDelay = 0;
                double unused = 0.0;
                if (mpg123_getstate(handle, MPG123_DEC_DELAY, &decoderDelay, &unused) != MPG123_OK || decoderDelay < 0)
                    decoderDelay = 0;
                begin += std::min(tag.delay, maxEncoderDelay) + decoderDelay;
                if (tag.frames >= 0 && (tag.frames + 1) * spf == decoded)
                    end = decoded - std::min(tag.padding, spf + encoderLookAhead) + decoderDelay;
            }
        }
        end = std::min(end, decoded);
        if (end - begin <= 0)
            return SourceStatus::notReadable;
        lengthInSamples = end - begin;

        // Reading starts on a fresh decoder, which never reaches a change of
        // format: every sample position maps to the first format's frames.
        close();
        if (!openHandle(nullptr, nullptr))
            return stopped ? SourceStatus::stopped : SourceStatus::damaged;
        return seekTo(0) ? SourceStatus::ok : SourceStatus::damaged;
    }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        const int channels = static_cast<int>(numChannels);
        auto fill = [&](int from, int to, const float* frames) {
            for (int c = 0; c < numDestChannels; ++c)
            {
                if (destSamples[c] == nullptr)
                    continue;
                float* dest = reinterpret_cast<float*>(destSamples[c]) + startOffsetInDestBuffer;
                for (int i = from; i < to; ++i)
                    dest[i] = frames != nullptr && c < channels
                                  ? frames[static_cast<std::size_t>(i - from) * static_cast<std::size_t>(channels)
                                           + static_cast<std::size_t>(c)]
                                  : 0.0f;
            }
        };
        if (streamEndedEarly || (startSampleInFile != position && !seekTo(startSampleInFile)))
        {
            noteEnd(startSampleInFile);
            fill(0, numSamples, nullptr);
            return false;
        }
        // Never past the first format's audio.
        const int wanted =
            static_cast<int>(std::clamp<std::int64_t>(lengthInSamples - startSampleInFile, 0, numSamples));
        constexpr int chunkFrames = 4096;
        scratch.resize(static_cast<std::size_t>(chunkFrames) * static_cast<std::size_t>(channels));
        int done = 0;
        int idle = 0;
        while (done < wanted)
        {
            const int want = std::min(chunkFrames, wanted - done);
            std::size_t bytes = 0;
            const int result = mpg123_read(
                handle, scratch.data(),
                static_cast<std::size_t>(want) * static_cast<std::size_t>(channels) * sizeof(float), &bytes);
            const int got = static_cast<int>(bytes / (sizeof(float) * static_cast<std::size_t>(channels)));
            fill(done, done + got, scratch.data());
            done += got;
            position += got;
            const bool ended = result == MPG123_NEW_FORMAT ? !sameFormat() : result != MPG123_OK;
            idle = got > 0 ? 0 : idle + 1;
            if (ended || idle > 16)
                break;
        }
        fill(done, numSamples, nullptr);
        if (done < wanted)
            noteEnd(startSampleInFile + done);
        return done == numSamples;
    }

private:
    // Called when a read cannot deliver what it was asked for at `frame`.
    // Reading the same bytes gives what opening counted, so a stream that
    // ends before that length (its file changed or could not be read again)
    // is damaged and stays so; a read past the length or a stop is no such
    // end.
    void noteEnd(juce::int64 frame)
    {
        if (frame < lengthInSamples && !shouldStop())
            streamEndedEarly = true;
    }

    // Opens a decoder on the stream from its start; its format is the first
    // frame's. With tag set, also reads the first frame's gapless tag.
    bool openHandle(GaplessTag* tag, int* samplesPerFrame)
    {
        static std::once_flag initialised;
        std::call_once(initialised, [] { mpg123_init(); });
        int error = MPG123_OK;
        if (!input->setPosition(0) || (handle = mpg123_new(nullptr, &error)) == nullptr)
            return false;
        // No gapless trimming by the library (it trusts the tag without
        // bounds and drops it for a frame count that does not match), and
        // the tag frame is decoded as what it is, a frame of silence.
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0.0);
        mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
        // 32-bit float output at the stream's own rate and channel count.
        mpg123_format_none(handle);
        const long* rates = nullptr;
        std::size_t numRates = 0;
        mpg123_rates(&rates, &numRates);
        for (std::size_t i = 0; i < numRates; ++i)
            mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        if (mpg123_replace_reader_handle(handle, &readCallback, &seekCallback, nullptr) != MPG123_OK
            || mpg123_open_handle(handle, this) != MPG123_OK)
            return false;
        isOpen = true;
        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 || channels < 1
            || encoding != MPG123_ENC_FLOAT_32
            || (formatRate != 0 && (rate != formatRate || channels != formatChannels)))
            return false;
        formatRate = rate;
        formatChannels = channels;
        if (tag != nullptr)
        {
            unsigned long header = 0;
            unsigned char* body = nullptr;
            std::size_t bytes = 0;
            if (mpg123_framedata(handle, &header, &body, &bytes) == MPG123_OK)
                *tag = readGaplessTag(header, body, bytes);
            *samplesPerFrame = mpg123_spf(handle);
        }
        position = -1;
        return true;
    }

    void close()
    {
        if (handle == nullptr)
            return;
        if (isOpen)
            mpg123_close(handle);
        mpg123_delete(handle);
        handle = nullptr;
        isOpen = false;
    }

    bool sameFormat()
    {
        long rate = 0;
        int channels = 0, encoding = 0;
        return mpg123_getformat(handle, &rate, &channels, &encoding) == MPG123_OK && rate == formatRate
               && channels == formatChannels && encoding == MPG123_ENC_FLOAT_32;
    }

    // The decoded frames from the start up to the end of the stream or its
    // first change of format.
    std::int64_t countDecoded()
    {
        constexpr int chunkFrames = 4096;
        scratch.resize(static_cast<std::size_t>(chunkFrames) * static_cast<std::size_t>(formatChannels));
        std::int64_t frames = 0;
        while (!shouldStop())
        {
            std::size_t bytes = 0;
            const int result = mpg123_read(handle, scratch.data(), scratch.size() * sizeof(float), &bytes);
            frames += static_cast<std::int64_t>(bytes / (sizeof(float) * static_cast<std::size_t>(formatChannels)));
            if (result == MPG123_NEW_FORMAT ? !sameFormat() : result != MPG123_OK)
                break;
        }
        return frames;
    }

    // Moves to a frame of the trimmed audio; the decoder's position and
    // format are checked afterwards.
    bool seekTo(juce::int64 frame)
    {
        const auto target = static_cast<off_t>(begin + frame);
        if (mpg123_seek(handle, target, SEEK_SET) != target || mpg123_tell(handle) != target || !sameFormat())
        {
            position = -1;
            return false;
        }
        position = frame;
        return true;
    }

    static ssize_t readCallback(void* self, void* buffer, std::size_t count)
    {
        auto& reader = *static_cast<Mp3Reader*>(self);
        if (reader.shouldStop())
            return 0;
        return reader.input->read(buffer, static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
    }

    static off_t seekCallback(void* self, off_t offset, int whence)
    {
        auto& in = *static_cast<Mp3Reader*>(self)->input;
        return seekStream(in, offset, whence) ? static_cast<off_t>(in.getPosition()) : -1;
    }

    mpg123_handle* handle = nullptr;
    bool isOpen = false;
    long formatRate = 0;
    int formatChannels = 0;
    std::int64_t begin = 0;    // decoded frames before the first one delivered
    juce::int64 position = -1; // the next frame readSamples delivers without seeking
    std::vector<float> scratch;
};

} // namespace

Mp3AudioFormat::Mp3AudioFormat() : DecodingAudioFormat(mp3FormatName, ".mp3") {}

juce::Array<int> Mp3AudioFormat::getPossibleSampleRates()
{
    return {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
}

std::unique_ptr<OpeningReader> Mp3AudioFormat::makeReader(juce::InputStream* stream)
{
    return std::make_unique<Mp3Reader>(stream);
}

} // namespace nelvaro
