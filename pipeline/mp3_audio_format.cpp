/*
 * Decodes MPEG audio for the framework's reader interface through a libmpg123 handle that pulls
 * its bytes from the JUCE input stream via readCallback and seekCallback. Mp3Reader::open must
 * succeed before readSamples: it restricts output to floats, scans the whole stream for its exact
 * length, seeks back to frame 0 and fills the reader's format fields. readSamples keeps its own
 * stream position, so consecutive reads go on without seeking. It copies interleaved float frames
 * into the caller's per-channel buffers and fills whatever could not be read with zeros.
 * Mp3AudioFormat hands out these readers through makeReader.
 */
#include "pipeline/mp3_audio_format.h"

#include <mpg123.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace nelvaro {

namespace {

const char* const mp3FormatName = "MP3 file";

class Mp3Reader final : public OpeningReader
{
public:
    explicit Mp3Reader(juce::InputStream* in) : OpeningReader(in, mp3FormatName) {}

    ~Mp3Reader() override
    {
        if (handle != nullptr)
        {
            mpg123_close(handle);
            mpg123_delete(handle);
        }
    }

    SourceStatus open(const StopCheck& stop) override
    {
        static std::once_flag initialised;
        // call_once runs mpg123_init a single time per process, even when readers open on several
        // threads at once.
        std::call_once(initialised, [] { mpg123_init(); });
        int error = MPG123_OK;
        handle = mpg123_new(nullptr, &error);
        if (handle == nullptr)
            return SourceStatus::notReadable;
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
        // 32-bit float output at the stream's own rate and channel count.
        mpg123_format_none(handle);
        const long* rates = nullptr;
        std::size_t numRates = 0;
        mpg123_rates(&rates, &numRates);
        // Every rate libmpg123 knows, mono or stereo, float only: the decoder never switches
        // encoding, so readSamples can treat its output as floats.
        for (std::size_t i = 0; i < numRates; ++i)
            mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        if (mpg123_replace_reader_handle(handle, &readCallback, &seekCallback, nullptr) != MPG123_OK
            || mpg123_open_handle(handle, this) != MPG123_OK)
            return SourceStatus::notReadable;

        // The stop check is active only while the format is found and the stream scanned; it is
        // cleared afterwards, so later reads are never cut short by it.
        scanStop = stop;
        long rate = 0;
        int channels = 0, encoding = 0;
        const bool found = mpg123_getformat(handle, &rate, &channels, &encoding) == MPG123_OK;
        // Counts the frames of the whole stream (headers only, no decoding).
        const bool scanned = found && mpg123_scan(handle) == MPG123_OK;
        scanStop = nullptr;
        // readCallback set stopped and returned 0, which made the scan see an early end; that case
        // is reported as stopped, not as unreadable.
        if (stopped)
            return SourceStatus::stopped;
        if (!scanned || rate <= 0 || channels < 1 || encoding != MPG123_ENC_FLOAT_32)
            return SourceStatus::notReadable;
        const off_t length = mpg123_length(handle);
        if (length <= 0)
            return SourceStatus::notReadable;
        // The scan leaves the handle at the end; seeking back makes the first read start at frame
        // 0, matching position's initial 0.
        if (mpg123_seek(handle, 0, SEEK_SET) != 0)
            return SourceStatus::damaged;

        sampleRate = static_cast<double>(rate);
        numChannels = static_cast<unsigned int>(channels);
        lengthInSamples = static_cast<juce::int64>(length);
        bitsPerSample = 32;
        usesFloatingPointData = true;
        // Kept so that readSamples can tell whether a new format is a real change.
        formatRate = rate;
        formatChannels = channels;
        return SourceStatus::ok;
    }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        const int channels = static_cast<int>(numChannels);
        // The destination pointers are int* but receive floats, since usesFloatingPointData is
        // set. For stereo, frame i of channel 1 comes from frames[(i - from) * 2 + 1]. Null
        // channels are skipped; a channel the stream lacks, or a null frames pointer, gets zeros.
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
        // A seek is needed only when the request does not continue where the last read stopped. A
        // failed seek sets position to -1, so the next call seeks again.
        if (startSampleInFile != position)
        {
            if (mpg123_seek(handle, static_cast<off_t>(startSampleInFile), SEEK_SET)
                != static_cast<off_t>(startSampleInFile))
            {
                fill(0, numSamples, nullptr);
                position = -1;
                return false;
            }
            position = startSampleInFile;
        }
        constexpr int chunkFrames = 4096;
        scratch.resize(static_cast<std::size_t>(chunkFrames) * static_cast<std::size_t>(channels));
        int done = 0;
        int idle = 0;
        while (done < numSamples)
        {
            const int want = std::min(chunkFrames, numSamples - done);
            std::size_t bytes = 0;
            const int result = mpg123_read(
                handle, scratch.data(),
                static_cast<std::size_t>(want) * static_cast<std::size_t>(channels) * sizeof(float), &bytes);
            // Bytes are turned into whole frames: 32768 bytes of stereo float give 32768 / 8 =
            // 4096 frames.
            const int got = static_cast<int>(bytes / (sizeof(float) * static_cast<std::size_t>(channels)));
            fill(done, done + got, scratch.data());
            done += got;
            position += got;
            // Any result other than OK or NEW_FORMAT (for instance the end of the stream) ends the
            // read.
            bool ended = result != MPG123_OK && result != MPG123_NEW_FORMAT;
            if (result == MPG123_NEW_FORMAT)
            {
                // A stream whose rate or channel count changes ends where it changes.
                long rate = 0;
                int ch = 0, encoding = 0;
                ended = mpg123_getformat(handle, &rate, &ch, &encoding) != MPG123_OK || rate != formatRate
                        || ch != formatChannels || encoding != MPG123_ENC_FLOAT_32;
            }
            // More than 16 reads in a row that yield no frames count as an end, so a decoder that
            // keeps answering OK without data cannot loop forever.
            idle = got > 0 ? 0 : idle + 1;
            if (ended || idle > 16)
            {
                fill(done, numSamples, nullptr);
                return false;
            }
        }
        return true;
    }

private:
    static ssize_t readCallback(void* self, void* buffer, std::size_t count)
    {
        auto& reader = *static_cast<Mp3Reader*>(self);
        // Returning 0 tells libmpg123 the input has ended.
        if (reader.scanStop && reader.scanStop())
        {
            reader.stopped = true;
            return 0;
        }
        return reader.input->read(buffer, static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
    }

    static off_t seekCallback(void* self, off_t offset, int whence)
    {
        auto& in = *static_cast<Mp3Reader*>(self)->input;
        // libmpg123 expects the new absolute position, or -1 when the seek failed.
        return seekStream(in, offset, whence) ? static_cast<off_t>(in.getPosition()) : -1;
    }

    mpg123_handle* handle = nullptr;
    StopCheck scanStop;
    bool stopped = false;
    long formatRate = 0;
    int formatChannels = 0;
    // The frame the next mpg123_read delivers; -1 after a failed seek.
    juce::int64 position = 0;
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
