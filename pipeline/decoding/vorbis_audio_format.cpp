#include "pipeline/decoding/vorbis_audio_format.h"

#include "core/diagnostics.h"
#include "pipeline/available_memory.h"
#include "pipeline/decoding/ogg_page_scan.h"
#include "pipeline/decoding/source_limits.h"
#include "pipeline/room_text.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace nelvaro {

namespace {

const char* const vorbisFormatName = "Ogg-Vorbis file";

// What a decoding step gives at a link whose channel count or rate differs
// from the first link's (the decoder's own errors are small negative values).
constexpr long formatChange = std::numeric_limits<long>::min();

class VorbisReader final : public OpeningReader
{
public:
    explicit VorbisReader(juce::InputStream* in) : OpeningReader(in, vorbisFormatName) {}

    ~VorbisReader() override
    {
        if (isOpen)
            ov_clear(&file);
    }

    SourceStatus open(const StopCheck& stop) override
    {
        stopCheck = stop;
        char magic[4];
        if (!input->setPosition(0) || input->read(magic, 4) != 4 || std::memcmp(magic, "OggS", 4) != 0)
            return SourceStatus::notReadable;
        // Every page is looked at before the decoder sees any: a setup header
        // that asks for gigabytes of tables is damage.
        const OggScan scan = scanOggPages(*input, stopCheck);
        if (scan.status != SourceStatus::ok)
            return scan.status;
        claimed = scan.framesClaimed;
        // The decoder uses what it allocates for a link's tables without a
        // check: memory that runs out while it builds them ends the process.
        const auto decoderBytes = static_cast<std::uint64_t>(scan.decoderBytes);
        if (const auto available = availableMemoryBytes(); available && decoderBytes > *available)
        {
            log_diagnostic("Ogg Vorbis decoder needs " + megabytesUp(decoderBytes) + ", " + megabytesDown(*available)
                           + " available");
            throw std::bad_alloc();
        }
        const int opened = openFile();
        if (shouldStop())
            return SourceStatus::stopped;
        if (opened == OV_ENOTVORBIS && startsWithOtherCodec())
            return SourceStatus::unsupportedEncoding;
        if (opened != 0)
            return SourceStatus::damaged;
        const vorbis_info* first = ov_info(&file, -1);
        if (first == nullptr || first->channels < 1 || first->rate <= 0)
            return SourceStatus::damaged;
        channels = first->channels;
        rate = first->rate;
        sampleRate = static_cast<double>(rate);
        numChannels = static_cast<unsigned int>(channels);
        bitsPerSample = 32;
        usesFloatingPointData = true;
        // The decoder transforms every channel of every packet, whatever the
        // packet holds: counting a stream of more channels than a working copy
        // takes, which is refused for them anyway, took a minute for 21 KB of
        // 255 channels. Such a stream opens with its format and no frames.
        if (channels > maxSourceChannels)
        {
            claimed = -1;
            lengthInSamples = 0;
            return SourceStatus::ok;
        }

        // Count the frames by decoding: the last granule position may lie.
        // The links of a chained file come one after the other; each must
        // have the first one's format.
        // The stop check is asked at every step: a step of 64 channels of
        // long blocks takes a few milliseconds, whatever the packet holds.
        juce::int64 frames = 0;
        for (;;)
        {
            if (shouldStop())
                return SourceStatus::stopped;
            float** pcm = nullptr;
            const long n = decode(pcm, 4096);
            if (n == formatChange)
                return SourceStatus::unsupportedEncoding;
            if (n <= 0)
                break;
            frames += n;
        }
        if (shouldStop())
            return SourceStatus::stopped;
        if (frames == 0 && claimed > 0)
            return SourceStatus::damaged;

        // Decode again from the start, exactly as the count did.
        if (!reopen())
            return shouldStop() ? SourceStatus::stopped : SourceStatus::damaged;
        lengthInSamples = frames;
        return SourceStatus::ok;
    }

    std::int64_t framesDeclared() const override { return claimed >= 0 ? claimed : -1; }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        auto zero = [&](int from) {
            for (int c = 0; c < numDestChannels; ++c)
                if (destSamples[c] != nullptr)
                    std::fill(reinterpret_cast<float*>(destSamples[c]) + startOffsetInDestBuffer + from,
                              reinterpret_cast<float*>(destSamples[c]) + startOffsetInDestBuffer + numSamples, 0.0f);
        };
        // The stream is read as a pipe is (one link after the other, nothing
        // of a later link looked at in advance): a seek decodes up to its
        // place, from the start again when it lies behind.
        if (streamEndedEarly || (startSampleInFile < position && !reopen()) || !skipTo(startSampleInFile))
        {
            noteEnd();
            zero(0);
            return false;
        }
        int done = 0;
        while (done < numSamples)
        {
            float** pcm = nullptr;
            const long n = decode(pcm, numSamples - done);
            if (n <= 0)
            {
                noteEnd();
                zero(done);
                return false;
            }
            const int got = static_cast<int>(std::min<long>(n, numSamples - done));
            for (int c = 0; c < numDestChannels; ++c)
            {
                if (destSamples[c] == nullptr)
                    continue;
                float* dest = reinterpret_cast<float*>(destSamples[c]) + startOffsetInDestBuffer + done;
                if (c < channels)
                    std::copy(pcm[c], pcm[c] + got, dest);
                else
                    std::fill(dest, dest + got, 0.0f);
            }
            done += got;
            position += got;
        }
        return true;
    }

private:
    // True when the stream starts with an intact Ogg page that begins a
    // logical stream of another codec (Opus, FLAC, Speex, ...), as opposed to
    // bytes that are not Ogg pages at all.
    bool startsWithOtherCodec()
    {
        ogg_sync_state sync;
        ogg_sync_init(&sync);
        char* buffer = ogg_sync_buffer(&sync, 65536);
        input->setPosition(0);
        const int got = buffer != nullptr ? input->read(buffer, 65536) : 0;
        ogg_sync_wrote(&sync, std::max(got, 0));
        ogg_page page;
        bool other = false;
        // A positive result: an intact page (checksum included) at offset 0.
        if (ogg_sync_pageseek(&sync, &page) > 0 && ogg_page_bos(&page) != 0)
        {
            ogg_stream_state stream;
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            ogg_packet packet;
            if (ogg_stream_pagein(&stream, &page) == 0 && ogg_stream_packetout(&stream, &packet) == 1)
                other = !(packet.bytes >= 7 && std::memcmp(packet.packet, "\x01vorbis", 7) == 0);
            ogg_stream_clear(&stream);
        }
        ogg_sync_clear(&sync);
        return other;
    }

    // Opens the decoder as on a stream that cannot seek: it reads the first
    // link's headers only, and each further link's when it reaches it.
    // (Opened seekable, it would walk every link of a chained file first,
    // with no look at the stop check and memory for all of them at once.)
    int openFile()
    {
        input->setPosition(0);
        ov_callbacks callbacks{};
        callbacks.read_func = &readCallback;
        callbacks.seek_func = nullptr;
        callbacks.tell_func = nullptr;
        callbacks.close_func = nullptr;
        const int result = ov_open_callbacks(this, &file, nullptr, 0, callbacks);
        // A failed open has cleared the structure itself.
        isOpen = result == 0;
        position = 0;
        return result;
    }

    bool reopen()
    {
        if (isOpen)
            ov_clear(&file);
        isOpen = false;
        return openFile() == 0 && sameFormat(ov_info(&file, -1));
    }

    // One decoding step, the same for counting and for reading: decodes up
    // to maxFrames frames of the first link's format into pcm and returns
    // how many; 0 at the end of the stream, a negative error of the decoder,
    // or formatChange. Holes (pages missing between two pages of a stream)
    // are passed over, every one of them: each ends a step of the decoder
    // without audio, and a stream may hold any number of them in a row.
    long decode(float**& pcm, int maxFrames)
    {
        for (;;)
        {
            int link = 0;
            const long n = ov_read_float(&file, &pcm, maxFrames, &link);
            if (n != OV_HOLE)
                return n > 0 && !sameFormat(ov_info(&file, -1)) ? formatChange : n;
        }
    }

    // Called when a read cannot deliver what it was asked for. Reading the
    // same bytes gives what opening counted, so a stream that ends before
    // that length (its file changed or could not be read again) is damaged
    // and stays so; a read past the length or a stop is no such end.
    void noteEnd()
    {
        if (position < lengthInSamples && !shouldStop())
            streamEndedEarly = true;
    }

    // Decodes and drops frames up to the given one.
    bool skipTo(juce::int64 frame)
    {
        while (position < frame)
        {
            float** pcm = nullptr;
            const long n = decode(pcm, static_cast<int>(std::min<juce::int64>(frame - position, 4096)));
            if (n <= 0)
                return false;
            position += n;
        }
        return true;
    }

    bool sameFormat(const vorbis_info* info) const
    {
        return info != nullptr && info->channels == channels && info->rate == rate;
    }

    static std::size_t readCallback(void* buffer, std::size_t size, std::size_t count, void* self)
    {
        auto& reader = *static_cast<VorbisReader*>(self);
        if (size == 0 || reader.shouldStop())
            return 0;
        const std::size_t bytes = std::min<std::size_t>(size * count, 1u << 30);
        const int got = reader.input->read(buffer, static_cast<int>(bytes));
        return got > 0 ? static_cast<std::size_t>(got) / size : 0;
    }

    ogg_int64_t claimed = -1; // the length the last granule positions give
    OggVorbis_File file{};
    bool isOpen = false;
    int channels = 0;
    long rate = 0;
    juce::int64 position = 0;
};

} // namespace

VorbisAudioFormat::VorbisAudioFormat() : DecodingAudioFormat(vorbisFormatName, ".ogg") {}

juce::Array<int> VorbisAudioFormat::getPossibleSampleRates()
{
    return {8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
}

std::unique_ptr<OpeningReader> VorbisAudioFormat::makeReader(juce::InputStream* stream)
{
    return std::make_unique<VorbisReader>(stream);
}

} // namespace nelvaro
