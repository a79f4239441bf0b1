#include "pipeline/decoding/flac_audio_format.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <new>
#include <utility>
#include <vector>

namespace nelvaro {

namespace {

const char* const flacFormatName = "FLAC file";

// Frames lost at the start of a stream that are kept as silence.
constexpr std::int64_t maxFramesLostAtStart = 8;

// Frames are never placed this far into a stream (about 290 days at 44.1 kHz).
constexpr std::int64_t maxPosition = std::int64_t{1} << 40;

// The longest frame header: sync code, codes, a 7-byte number, a 16-bit
// block size and rate, and its checksum.
constexpr int maxHeaderBytes = 16;
// Bytes searched for a frame header at a time.
constexpr int scanPiece = 65536;

class FlacReader final : public OpeningReader
{
public:
    explicit FlacReader(juce::InputStream* in) : OpeningReader(in, flacFormatName) {}

    ~FlacReader() override
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete(decoder);
    }

    SourceStatus open(const StopCheck& stop) override
    {
        stopCheck = stop;
        decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr || !input->setPosition(0)
            || FLAC__stream_decoder_init_stream(decoder, &readBytes, &seekTo, &tell, &length, &atEnd, &writeFrame,
                                                &metadata, &decodeError, this)
                   != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return SourceStatus::notReadable;

        // Count the frames by decoding: the stream info's total may be missing,
        // wrong, or 0 in its low 32 bits.
        counting = true;
        while (decodeNext())
        {
        }
        if (held.frames > 0 && !stopped)
        {
            numbering = Numbering::frameNumbers;
            placeHeld();
        }
        counting = false;
        if (stopped)
            return SourceStatus::stopped;
        if (placement.streamInfos == 0)
            return SourceStatus::notReadable;
        if (placement.streamInfos > 1 || placement.broken || (placement.decoded == 0 && info.total > 0)
            || placement.silence > placement.decoded)
            return SourceStatus::damaged;

        sampleRate = static_cast<double>(info.sampleRate);
        numChannels = static_cast<unsigned int>(info.channels);
        bitsPerSample = static_cast<unsigned int>(info.bits);
        usesFloatingPointData = false;
        lengthInSamples = placement.end;
        return restart() ? SourceStatus::ok : SourceStatus::damaged;
    }

    std::int64_t framesDeclared() const override { return info.total > 0 ? static_cast<std::int64_t>(info.total) : -1; }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        int done = 0;
        auto fail = [&] {
            for (int c = 0; c < numDestChannels; ++c)
                if (destSamples[c] != nullptr)
                    std::fill(destSamples[c] + startOffsetInDestBuffer + done,
                              destSamples[c] + startOffsetInDestBuffer + numSamples, 0);
            // Reading the same bytes places the frames that opening counted:
            // a stream that ends before that length (its file changed or
            // could not be read again) is damaged and stays so.
            if (startSampleInFile + done < lengthInSamples && !shouldStop())
                streamEndedEarly = true;
            return false;
        };
        if (streamEndedEarly || (startSampleInFile < next && !restart()))
            return fail();
        while (next < startSampleInFile)
        {
            if (!fillPending())
                return fail();
            next += take(nullptr, 0, 0, startSampleInFile - next);
        }
        while (done < numSamples)
        {
            if (!fillPending())
                return fail();
            const int n =
                static_cast<int>(take(destSamples, numDestChannels, startOffsetInDestBuffer + done, numSamples - done));
            done += n;
            next += n;
        }
        return true;
    }

private:
    // Decoded audio waiting to be delivered: silence standing in for lost
    // frames, or one frame's samples (planar, left-justified).
    struct Segment
    {
        std::int64_t silence = 0;
        std::vector<int> samples;
        int frames = 0;
        int taken = 0;
    };

    // Where the frames go: a frame's header gives its position (counted from
    // the first frame when that lies far on), and a joined stream continues
    // at the end.
    struct Placement
    {
        int streamInfos = 0;
        bool started = false;
        bool broken = false;
        std::int64_t base = 0;    // added to a header's position
        std::int64_t end = 0;     // the end of the frames placed so far
        std::int64_t decoded = 0; // samples per channel that frames delivered
        std::int64_t silence = 0; // samples per channel standing in for lost frames
    };

    struct StreamInfo
    {
        int channels = 0;
        int bits = 0;
        unsigned int sampleRate = 0;
        std::uint64_t total = 0;
        unsigned int minBlock = 0;
        unsigned int maxBlock = 0;
    };

    // The last frame libFLAC wrote in the current decoding step: its number
    // as libFLAC gives it, whether its header carries a frame number (a
    // fixed-size frame) and, while reading, its samples (planar,
    // left-justified; none for a silent frame).
    struct Written
    {
        int frames = 0;
        std::int64_t number = 0;
        bool frameNumber = false;
        bool silent = false;
        std::vector<int> samples;
    };

    // What the numbers in fixed-size frame headers are, when the stream
    // info's block sizes differ and libFLAC gives them as they stand.
    enum class Numbering
    {
        undecided,
        frameNumbers,  // as the format has them
        sampleNumbers, // the old encoder's form
    };

    // A fixed-size frame whose place waits until the numbering is known
    // (while counting only).
    struct Held
    {
        std::int64_t number = 0;
        int frames = 0;
    };

    static FlacReader& of(void* data) { return *static_cast<FlacReader*>(data); }

    // Decodes from the start again.
    bool restart()
    {
        pending.clear();
        placement = {};
        next = 0;
        stepEnd = 0;
        lastFrameNumber = true;
        return FLAC__stream_decoder_reset(decoder) != 0; // rewinds the input through seekTo
    }

    // Decodes until some audio waits; false at the end of the stream, on a
    // stop or when decoding fails.
    bool fillPending()
    {
        while (pending.empty())
            if (!decodeNext())
                return false;
        return true;
    }

    // Decodes the next metadata block or frame and places the frame; false at
    // the end of the stream, on a stop, when decoding fails or the frames
    // turn out to be damaged. Throws std::bad_alloc when memory runs out.
    //
    // libFLAC fills a gap in the frame positions itself, before it writes the
    // frame after the gap: with up to 50 frames or five seconds of silence of
    // its own making, which it writes into the decoded frame's buffer and so
    // overwrites the start of that frame. Its silence must not count as
    // audio and the frame must stay whole, so a step that writes more than
    // one frame (every write but the last of a step is such silence) is
    // abandoned at its second write and decoded again from where it began,
    // once libFLAC has forgotten the frame before it (a flush): then it
    // writes only the frame, and the gap is left to the frame positions.
    bool decodeNext()
    {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED)
            return false;
        const juce::int64 stepStart = stepEnd;
        bool decodedAgain = false;
        for (;;)
        {
            writes = 0;
            written.frames = 0;
            const bool ok = FLAC__stream_decoder_process_single(decoder) != 0;
            if (outOfMemory)
                throw std::bad_alloc();
            if (writes <= 1 || stopped || placement.broken)
            {
                if (!ok)
                    return false;
                break;
            }
            if (decodedAgain || stepEnd < 0 || !FLAC__stream_decoder_flush(decoder) || !input->setPosition(stepEnd))
            {
                placement.broken = true;
                return false;
            }
            decodedAgain = true;
        }
        FLAC__uint64 at = 0;
        stepEnd = FLAC__stream_decoder_get_decode_position(decoder, &at) && at <= static_cast<FLAC__uint64>(INT64_MAX)
                      ? static_cast<juce::int64>(at)
                      : -1;
        if (written.frames > 0)
        {
            if (info.minBlock != info.maxBlock)
                written.frameNumber = carriesFrameNumber(stepStart, stepEnd);
            place();
        }
        return !placement.broken;
    }

    // Whether the written frame's header carries a frame number: its
    // blocking strategy bit is 0. The header lies in the input between from
    // and to (where the step began and ended): at from, unless libFLAC
    // passed over bytes before it. It is the first intact frame header there
    // that gives the frame's number and block size. When none is found, the
    // frame is taken to be of the same kind as the one before.
    bool carriesFrameNumber(juce::int64 from, juce::int64 to)
    {
        const juce::int64 resume = input->getPosition();
        int bit = -1;
        for (juce::int64 at = from; bit < 0 && from >= 0 && at < to;)
        {
            // The header at from alone first, then the bytes after it.
            const int starts = at == from ? 1 : static_cast<int>(std::min<juce::int64>(scanPiece, to - at));
            scan.resize(static_cast<std::size_t>(starts) + maxHeaderBytes);
            int got = 0;
            if (input->setPosition(at))
                while (got < static_cast<int>(scan.size()))
                {
                    const int n = input->read(scan.data() + got, static_cast<int>(scan.size()) - got);
                    if (n <= 0)
                        break;
                    got += n;
                }
            for (int i = 0; i < std::min(starts, got) && bit < 0; ++i)
                if (isWrittenHeader(scan.data() + i, got - i))
                    bit = scan[static_cast<std::size_t>(i) + 1] & 1;
            if (got < starts)
                break;
            at += starts;
        }
        input->setPosition(resume);
        if (bit >= 0)
            lastFrameNumber = bit == 0;
        return lastFrameNumber;
    }

    // Whether the n bytes at p begin the header of the written frame: a
    // sync code, the frame's number (as libFLAC reads it where the stream
    // info's block sizes differ: up to 36 bits) and block size, and a
    // checksum that holds.
    bool isWrittenHeader(const std::uint8_t* p, int n) const
    {
        if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
            return false;
        int extra = 0;
        std::uint64_t number = p[4];
        if (p[4] >= 0x80)
        {
            while (extra < 7 && (p[4] & (0x40 >> extra)) != 0)
                ++extra;
            if (extra == 0 || extra > 6)
                return false;
            number = p[4] & (0x3Fu >> extra);
        }
        int length = 5;
        for (int k = 0; k < extra; ++k, ++length)
        {
            if (length >= n || (p[length] & 0xC0) != 0x80)
                return false;
            number = number << 6 | (p[length] & 0x3Fu);
        }
        const int sizeCode = p[2] >> 4, rateCode = p[2] & 15;
        int blockSize = 0;
        if (sizeCode == 1)
            blockSize = 192;
        else if (sizeCode >= 2 && sizeCode <= 5)
            blockSize = 576 << (sizeCode - 2);
        else if (sizeCode >= 8)
            blockSize = 256 << (sizeCode - 8);
        else if (sizeCode == 6 && length < n)
            blockSize = p[length++] + 1;
        else if (sizeCode == 7 && length + 1 < n)
        {
            blockSize = (p[length] << 8 | p[length + 1]) + 1;
            length += 2;
        }
        length += rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
        if (length >= n || blockSize != written.frames || number != static_cast<std::uint64_t>(written.number))
            return false;
        std::uint8_t crc = 0;
        for (int i = 0; i < length; ++i)
        {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k)
                crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc == p[length];
    }

    // Moves up to maxFrames frames of the first pending segment to dest
    // (nothing is written when dest is null); returns how many.
    std::int64_t take(int* const* dest, int numDestChannels, int offset, std::int64_t maxFrames)
    {
        Segment& s = pending.front();
        std::int64_t n = 0;
        if (s.silence > 0)
        {
            n = std::min(s.silence, maxFrames);
            for (int c = 0; dest != nullptr && c < numDestChannels; ++c)
                if (dest[c] != nullptr)
                    std::fill(dest[c] + offset, dest[c] + offset + n, 0);
            s.silence -= n;
        }
        else
        {
            n = std::min<std::int64_t>(s.frames - s.taken, maxFrames);
            for (int c = 0; dest != nullptr && c < numDestChannels; ++c)
            {
                if (dest[c] == nullptr)
                    continue;
                if (c < info.channels)
                {
                    const int* from = s.samples.data() + static_cast<std::size_t>(c) * s.frames + s.taken;
                    std::copy(from, from + n, dest[c] + offset);
                }
                else
                    std::fill(dest[c] + offset, dest[c] + offset + n, 0);
            }
            s.taken += static_cast<int>(n);
        }
        if (s.silence == 0 && s.taken == s.frames)
            pending.pop_front();
        return n;
    }

    static FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                                   void* data)
    {
        FlacReader& r = of(data);
        if (r.shouldStop())
        {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        const int got = r.input->read(buffer, static_cast<int>(std::min<std::size_t>(*bytes, INT_MAX)));
        *bytes = static_cast<std::size_t>(std::max(got, 0));
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderSeekStatus seekTo(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
    {
        return offset <= static_cast<FLAC__uint64>(INT64_MAX)
                       && of(data).input->setPosition(static_cast<juce::int64>(offset))
                   ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                   : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
    {
        *offset = static_cast<FLAC__uint64>(of(data).input->getPosition());
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* bytes, void* data)
    {
        *bytes = static_cast<FLAC__uint64>(std::max<juce::int64>(0, of(data).input->getTotalLength()));
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool atEnd(const FLAC__StreamDecoder*, void* data) { return of(data).input->isExhausted() ? 1 : 0; }

    static FLAC__StreamDecoderWriteStatus writeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[], void* data)
    {
        FlacReader& r = of(data);
        if (r.shouldStop())
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        // A second write in one step: the first was silence of libFLAC's own
        // making (see decodeNext).
        if (++r.writes > 1)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        const FLAC__FrameHeader& h = frame->header;
        if (r.placement.streamInfos != 1 || static_cast<int>(h.channels) != r.info.channels
            || static_cast<int>(h.bits_per_sample) != r.info.bits || h.sample_rate != r.info.sampleRate)
        {
            r.placement.broken = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        Written& w = r.written;
        w.frames = static_cast<int>(h.blocksize);
        w.number = static_cast<std::int64_t>(h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                                 ? h.number.sample_number
                                                 : static_cast<FLAC__uint64>(h.number.frame_number) * h.blocksize);
        if (r.counting)
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        try
        {
            w.silent = r.keepSamples(w, buffer);
        }
        catch (const std::bad_alloc&)
        {
            r.outOfMemory = true; // thrown again outside libFLAC
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // Places the frame written in the last step. With differing block sizes
    // in the stream info, libFLAC gives every frame's number as it stands in
    // the header, even a fixed-size frame's frame number (an allowance for
    // one old encoder, whose fixed-size frames carried sample numbers):
    // frame 1 would lie at sample 1. The frames of a stream are of one kind,
    // so the first two fixed-size frames tell which: numbers that step by
    // less than a block are frame numbers, and every fixed-size frame then
    // lies at its number of the first one's block size, where libFLAC puts it
    // under equal block sizes (the same frames give the same audio whatever
    // the smallest block size says). While they are counted, the first such
    // frame waits for the second; reading knows the kind from the counting.
    void place()
    {
        if (info.minBlock == info.maxBlock || !written.frameNumber)
        {
            // A sample number. A fixed-size frame waiting before it (frames
            // of both kinds in one stream) carried a frame number.
            if (held.frames > 0)
            {
                numbering = Numbering::frameNumbers;
                placeHeld();
                if (placement.broken)
                    return;
            }
            placeAt(written.number, written.frames);
            return;
        }
        if (numbering == Numbering::undecided && !counting)
            numbering = Numbering::frameNumbers;
        if (numbering == Numbering::undecided)
        {
            if (held.frames == 0)
            {
                held = {written.number, written.frames};
                return;
            }
            numbering = written.number > held.number && written.number - held.number >= held.frames
                            ? Numbering::sampleNumbers
                            : Numbering::frameNumbers;
            placeHeld();
            if (placement.broken)
                return;
        }
        if (numbering == Numbering::frameNumbers && fixedBlock == 0)
            fixedBlock = written.frames;
        placeAt(fixedPosition(written.number), written.frames);
    }

    // Places the frame held back while the numbering was undecided.
    void placeHeld()
    {
        const Held h = std::exchange(held, Held{});
        if (numbering == Numbering::frameNumbers)
            fixedBlock = h.frames;
        placeAt(fixedPosition(h.number), h.frames);
    }

    // Where a fixed-size frame's number puts it, once the numbering is known.
    std::int64_t fixedPosition(std::int64_t number) const
    {
        if (numbering != Numbering::frameNumbers)
            return number;
        // Frame numbers of up to 36 bits times blocks of up to 65,535
        // samples stay far inside 64 bits; the positions are checked below.
        return number * fixedBlock;
    }

    // Places a frame of `frames` samples whose header puts it at `at`.
    void placeAt(std::int64_t at, int frames)
    {
        Placement& p = placement;
        if (!p.started)
        {
            // A first frame a few frames in follows frames lost at the start
            // (silence in their place); one far on belongs to a stream cut
            // from a longer one, which starts with it.
            p.started = true;
            if (at > maxFramesLostAtStart * static_cast<std::int64_t>(frames))
                p.base = -at;
        }
        std::int64_t position = at + p.base;
        if (position < p.end)
        {
            // A frame over audio already placed: damaged, unless a joined
            // stream starts again at 0.
            if (at != 0)
            {
                p.broken = true;
                return;
            }
            p.base = p.end;
            position = p.end;
        }
        if (position > maxPosition)
        {
            p.broken = true;
            return;
        }
        const std::int64_t gap = position - p.end;
        p.silence += gap;
        p.decoded += frames;
        p.end = position + frames;
        if (!counting)
            queue(gap);
    }

    // Copies a frame's samples into w.samples, left-justified in 32 bits;
    // true when they are all 0.
    bool keepSamples(Written& w, const FLAC__int32* const buffer[]) const
    {
        w.samples.resize(static_cast<std::size_t>(w.frames) * static_cast<std::size_t>(info.channels));
        const int shift = 32 - info.bits;
        std::uint32_t any = 0;
        for (int c = 0; c < info.channels; ++c)
        {
            int* to = w.samples.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(w.frames);
            for (int i = 0; i < w.frames; ++i)
            {
                const auto v = static_cast<std::uint32_t>(buffer[c][i]) << shift;
                to[i] = static_cast<int>(v);
                any |= v;
            }
        }
        return any == 0;
    }

    // Puts the written frame's samples behind the silence in front of it. A
    // silent frame is kept as a count, not as samples.
    void queue(std::int64_t silence)
    {
        if (written.silent)
            silence += written.frames;
        if (silence > 0)
        {
            if (!pending.empty() && pending.back().frames == 0)
                pending.back().silence += silence;
            else
                pending.push_back(Segment{silence, {}, 0, 0});
        }
        if (!written.silent)
        {
            Segment s;
            s.frames = written.frames;
            s.samples = std::move(written.samples);
            pending.push_back(std::move(s));
        }
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data)
    {
        FlacReader& r = of(data);
        if (block->type != FLAC__METADATA_TYPE_STREAMINFO || ++r.placement.streamInfos > 1 || !r.counting)
            return;
        const auto& s = block->data.stream_info;
        r.info.channels = static_cast<int>(s.channels);
        r.info.bits = static_cast<int>(s.bits_per_sample);
        r.info.sampleRate = s.sample_rate;
        r.info.total = s.total_samples;
        r.info.minBlock = s.min_blocksize;
        r.info.maxBlock = s.max_blocksize;
    }

    static void decodeError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
    {
        // libFLAC resynchronises by itself and leaves out a frame it cannot
        // decode; the frames' positions show what is lost.
    }

    FLAC__StreamDecoder* decoder = nullptr;
    bool counting = false;
    bool outOfMemory = false;
    StreamInfo info;
    Placement placement;
    int writes = 0;              // frames written in the current decoding step
    Written written;             // the last of them
    bool lastFrameNumber = true; // whether the last frame header found carried a frame number
    std::vector<std::uint8_t> scan; // bytes searched for a frame header
    // Decided while counting, kept for reading.
    Numbering numbering = Numbering::undecided;
    int fixedBlock = 0; // the block size of frame numbers
    Held held;
    juce::int64 stepEnd = 0; // where the last decoding step ended in the input; -1: not known
    std::deque<Segment> pending;
    juce::int64 next = 0; // position of the first pending sample
};

} // namespace

FlacAudioFormat::FlacAudioFormat() : DecodingAudioFormat(flacFormatName, ".flac") {}

juce::Array<int> FlacAudioFormat::getPossibleSampleRates()
{
    return {8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
}

std::unique_ptr<OpeningReader> FlacAudioFormat::makeReader(juce::InputStream* stream)
{
    return std::make_unique<FlacReader>(stream);
}

} // namespace nelvaro
