/*
 * Counts the samples of a FLAC stream's audio frames by running libFLAC's stream decoder over a
 * juce::InputStream through static callbacks. countFlacFrames builds one Counting record and
 * passes its address as the decoder's client data, and every callback gets it back through of().
 * streamInfo records the expected format from the first STREAMINFO block. countFrame checks each
 * frame header against it and adds up block sizes, while readBytes asks the stop check. When
 * decoding ends, the flags gathered in Counting decide the status.
 */
#include "pipeline/flac_count.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <climits>

namespace nelvaro {

namespace {

// The state of one count; it holds references, so it must not outlive the stream and stop check
// given to countFlacFrames.
struct Counting
{
    juce::InputStream& in;
    const StopCheck& stop;
    FlacCount count;
    int streamInfos = 0;
    bool stopped = false;
    bool mismatch = false;
};

Counting& of(void* data)
{
    return *static_cast<Counting*>(data);
}

FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes, void* data)
{
    Counting& c = of(data);
    // A stop reports zero bytes and aborts, so process_until_end_of_stream returns at once.
    if (c.stop && c.stop())
    {
        c.stopped = true;
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    // InputStream::read takes an int, so a request is capped at INT_MAX bytes; zero or a negative
    // result is reported as end of stream.
    const int got = c.in.read(buffer, static_cast<int>(std::min<std::size_t>(*bytes, INT_MAX)));
    *bytes = static_cast<std::size_t>(std::max(got, 0));
    return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderSeekStatus seekTo(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
{
    // Offsets above INT64_MAX cannot be passed to setPosition and fail as a seek error.
    return offset <= static_cast<FLAC__uint64>(INT64_MAX) && of(data).in.setPosition(static_cast<juce::int64>(offset))
        ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
        : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
{
    *offset = static_cast<FLAC__uint64>(of(data).in.getPosition());
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* bytes, void* data)
{
    *bytes = static_cast<FLAC__uint64>(std::max<juce::int64>(0, of(data).in.getTotalLength()));
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool atEnd(const FLAC__StreamDecoder*, void* data)
{
    return of(data).in.isExhausted() ? 1 : 0;
}

FLAC__StreamDecoderWriteStatus countFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const*,
                                          void* data)
{
    Counting& c = of(data);
    // The samples are never looked at, only the header. A frame seen before any stream info, after
    // a second one, or with another channel count, depth or rate aborts the decode.
    if (c.streamInfos != 1 || static_cast<int>(frame->header.channels) != c.count.channels
        || static_cast<int>(frame->header.bits_per_sample) != c.count.bitsPerSample
        || frame->header.sample_rate != c.count.sampleRate)
    {
        c.mismatch = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // A stream declared as 2 channels at 44100 Hz gains 4096 for a frame of 4096 samples.
    c.count.frames += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void streamInfo(const FLAC__StreamDecoder* decoder, const FLAC__StreamMetadata* metadata, void* data)
{
    Counting& c = of(data);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    // Only the first stream info sets the expected format; later ones are only counted so that the
    // status becomes damaged.
    if (++c.streamInfos > 1)
        return;
    FLAC__uint64 end = 0;
    if (FLAC__stream_decoder_get_decode_position(decoder, &end) && end <= static_cast<FLAC__uint64>(INT64_MAX))
        c.count.streamInfoEnd = static_cast<std::int64_t>(end);
    const auto& info = metadata->data.stream_info;
    c.count.declared = info.total_samples;
    c.count.channels = static_cast<int>(info.channels);
    c.count.bitsPerSample = static_cast<int>(info.bits_per_sample);
    c.count.sampleRate = info.sample_rate;
}

void decodeError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
{
    // Frames that do not decode are skipped and not counted.
}

} // namespace

FlacCount countFlacFrames(juce::InputStream& in, const StopCheck& stop)
{
    Counting c { in, stop, {} };
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Counting always starts at byte 0; if that position cannot be set, the default count
    // (notReadable) is returned.
    if (decoder == nullptr || !in.setPosition(0))
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete(decoder);
        return c.count;
    }
    if (FLAC__stream_decoder_init_stream(decoder, &readBytes, &seekTo, &tell, &length, &atEnd, &countFrame, &streamInfo,
                                         &decodeError, &c)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
        FLAC__stream_decoder_process_until_end_of_stream(decoder);
    FLAC__stream_decoder_delete(decoder);

    // The first matching case wins: a stop, then no stream info, then damage. A stream that
    // declares samples but decodes none is damaged; one that declares 0 and decodes none is ok.
    if (c.stopped)
        c.count.status = SourceStatus::stopped;
    else if (c.streamInfos == 0)
        c.count.status = SourceStatus::notReadable;
    else if (c.streamInfos > 1 || c.mismatch || (c.count.frames == 0 && c.count.declared > 0))
        c.count.status = SourceStatus::damaged;
    else
        c.count.status = SourceStatus::ok;
    return c.count;
}

} // namespace nelvaro
