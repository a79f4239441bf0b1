#include "pipeline/decoding/header_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace nelvaro {

namespace {

// Chunks walked between two looks at the stop check.
constexpr int chunksPerStopCheck = 256;

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t le64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16)
           | (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool is(const std::uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

bool readAt(juce::InputStream& in, std::int64_t at, std::uint8_t* dest, int n)
{
    return in.setPosition(at) && in.read(dest, n) == n;
}

// An 80-bit IEEE 754 extended value (AIFF sample rates).
double extendedToDouble(const std::uint8_t* p)
{
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i)
        mantissa = (mantissa << 8) | p[2 + i];
    if (exponent == 0x7FFF)
        return std::nan("");
    if (exponent == 0 && mantissa == 0)
        return 0.0;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (p[0] & 0x80) != 0 ? -value : value;
}

void doubleToExtended(double value, std::uint8_t* p)
{
    std::memset(p, 0, 10);
    const auto v = static_cast<std::uint64_t>(value);
    if (v == 0)
        return;
    int e = 63;
    while (((v >> e) & 1u) == 0)
        --e;
    const int exponent = 16383 + e;
    const std::uint64_t mantissa = v << (63 - e);
    p[0] = static_cast<std::uint8_t>(exponent >> 8);
    p[1] = static_cast<std::uint8_t>(exponent);
    for (int i = 0; i < 8; ++i)
        p[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
}

// The tail that every standard WAVE_FORMAT_EXTENSIBLE sub-format GUID shares
// after its two-byte format tag, and the framework's ambisonic PCM GUID.
constexpr std::array<std::uint8_t, 14> guidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<std::uint8_t, 16> ambisonicPcmGuid = {0x01, 0x00, 0x00, 0x00, 0x21, 0x07, 0xD3, 0x11,
                                                           0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

// The format chunk's encoding; fills layout's channels, rate and sample form.
SourceStatus readWavFormat(const std::uint8_t* fmt, std::uint32_t size, PcmLayout& layout)
{
    const int tag = le16(fmt);
    const int channels = le16(fmt + 2);
    const std::uint32_t rate = le32(fmt + 4);
    const int blockAlign = le16(fmt + 12);
    const int bits = le16(fmt + 14);
    if (channels == 0 || rate == 0)
        return SourceStatus::notReadable;
    int encoding = tag;
    if (tag == 0xFFFE)
    {
        if (size < 40)
            return SourceStatus::damaged;
        const std::uint8_t* guid = fmt + 24;
        if (std::equal(guidTail.begin(), guidTail.end(), guid + 2))
            encoding = le16(guid);
        else if (std::equal(ambisonicPcmGuid.begin(), ambisonicPcmGuid.end(), guid))
            encoding = 1;
        else
            return SourceStatus::unsupportedEncoding;
    }
    if (encoding == 1 && bits >= 1 && bits <= 32)
        layout.bytesPerSample = (bits + 7) / 8;
    else if (encoding == 3 && bits == 32)
    {
        layout.bytesPerSample = 4;
        layout.isFloat = true;
    }
    else
        return SourceStatus::unsupportedEncoding;
    if (blockAlign != channels * layout.bytesPerSample)
        return SourceStatus::unsupportedEncoding;
    layout.numChannels = channels;
    layout.sampleRate = static_cast<double>(rate);
    layout.littleEndian = true;
    return SourceStatus::ok;
}

// Frames declared and present once the audio's place and size are known; the
// audio can reach no further than audioEnd.
SourceStatus setFrames(PcmLayout& layout, std::int64_t dataStart, std::uint64_t bytesDeclared, std::int64_t audioEnd)
{
    const auto bytesPerFrame = static_cast<std::uint64_t>(layout.bytesPerFrame());
    const std::int64_t available = std::max<std::int64_t>(0, audioEnd - dataStart);
    const std::uint64_t present = std::min<std::uint64_t>(bytesDeclared, static_cast<std::uint64_t>(available));
    layout.dataStart = dataStart;
    layout.framesDeclared = static_cast<std::int64_t>(bytesDeclared / bytesPerFrame);
    layout.framesPresent = static_cast<std::int64_t>(present / bytesPerFrame);
    // Audio declared, but not one frame of it in the file.
    if (layout.framesDeclared > 0 && layout.framesPresent == 0)
        return SourceStatus::damaged;
    return SourceStatus::ok;
}

// The size of the whole chunk (header, body and pad byte) that starts at
// `at`, when a whole chunk starts there: an identifier of printable
// characters (copied to id) and a body that ends within the file. 0 otherwise.
std::int64_t chunkAt(juce::InputStream& in, std::int64_t at, std::int64_t size, bool bigEndian, std::uint8_t* id)
{
    std::uint8_t h[8];
    if (at + 8 > size || !readAt(in, at, h, 8))
        return 0;
    std::memcpy(id, h, 4);
    for (int i = 0; i < 4; ++i)
        if (h[i] < 0x20 || h[i] > 0x7E)
            return 0;
    const std::uint32_t bodySize = bigEndian ? be32(h + 4) : le32(h + 4);
    if (at + 8 + static_cast<std::int64_t>(bodySize) > size)
        return 0;
    return 8 + static_cast<std::int64_t>(bodySize) + (bodySize & 1u);
}

// What follows an audio chunk whose size says it is empty, from `from` on.
enum class AfterEmptyAudio
{
    chunks,       // the rest of the container: a finished file that holds no audio
    audio,        // the audio of a writer that never finished, up to the end of the file
    anotherAudio, // the rest of the container, with another audio chunk in it: damaged
    stopped,      // the stop check turned true
};

// An empty audio chunk followed by bytes is what a writer that never finished
// leaves (it writes the sizes of an empty file first and the real ones when
// it finishes), whatever the audio bytes look like. It is a finished file's
// empty audio chunk only when the container's size was written and holds
// bytes after it (containerEnd, the container's end by its own size; -1 when
// never written), and those bytes are whole chunks up to the container's end
// or the file's end: an audio chunk whose size was never written while the
// container's was still reads its audio. (Among those chunks, another audio
// chunk, audioId, makes the file damaged, never an empty one.)
AfterEmptyAudio whatFollowsEmptyAudio(juce::InputStream& in, std::int64_t from, std::int64_t containerEnd,
                                      std::int64_t size, bool bigEndian, const char* audioId, const StopCheck& stop)
{
    if (containerEnd <= from)
        return AfterEmptyAudio::audio;
    const std::int64_t end = std::min(containerEnd, size);
    std::int64_t pos = from;
    bool anotherAudio = false;
    for (int chunk = 1; pos < end; ++chunk)
    {
        if (chunk % chunksPerStopCheck == 0 && stop && stop())
            return AfterEmptyAudio::stopped;
        std::uint8_t id[4];
        const std::int64_t length = chunkAt(in, pos, size, bigEndian, id);
        if (length == 0)
            return AfterEmptyAudio::audio;
        anotherAudio = anotherAudio || is(id, audioId);
        pos += length;
    }
    // The chunks end where the container ends (its size may leave out the
    // last pad byte) or where the file ends (which may lack it).
    if (pos - end > 1 && pos < size)
        return AfterEmptyAudio::audio;
    return anotherAudio ? AfterEmptyAudio::anotherAudio : AfterEmptyAudio::chunks;
}

// The end of a container whose 32-bit size field holds `size`: -1 for the
// size of a stream of unknown length.
std::int64_t containerEndFrom(std::uint32_t size)
{
    return size == 0xFFFFFFFFu ? -1 : 8 + static_cast<std::int64_t>(size);
}

// The end of an RF64 container whose ds64 chunk gives its size as `riffSize`:
// -1 for the size of a stream of unknown length; a size beyond the file
// says no more than that.
std::int64_t rf64ContainerEnd(std::uint64_t riffSize, std::int64_t fileSize)
{
    if (riffSize == ~std::uint64_t{0})
        return -1;
    return 8 + static_cast<std::int64_t>(std::min<std::uint64_t>(riffSize, static_cast<std::uint64_t>(fileSize)));
}

using Answer = std::optional<SourceStatus>;

// A WAV data chunk of size 0 that starts at `body`: the audio of a writer
// that never finished, up to the end of the file, when bytes follow it that
// are not the rest of a finished container; nothing when it is empty.
Answer unfinishedWavAudio(juce::InputStream& in, PcmLayout& layout, std::int64_t body, std::int64_t containerEnd,
                          const StopCheck& stop)
{
    const std::int64_t size = in.getTotalLength();
    if (body >= size)
        return std::nullopt;
    const AfterEmptyAudio next = whatFollowsEmptyAudio(in, body, containerEnd, size, false, "data", stop);
    if (next == AfterEmptyAudio::stopped)
        return SourceStatus::stopped;
    if (next == AfterEmptyAudio::anotherAudio)
        return SourceStatus::damaged;
    if (next == AfterEmptyAudio::chunks)
        return std::nullopt;
    const SourceStatus found = setFrames(layout, body, static_cast<std::uint64_t>(size - body), size);
    layout.framesDeclared = layout.framesPresent;
    return found;
}

void put(juce::MemoryOutputStream& out, const char* id)
{
    out.write(id, 4);
}

void putBe16(juce::MemoryOutputStream& out, std::uint32_t v)
{
    out.writeShortBigEndian(static_cast<short>(v));
}

void putBe32(juce::MemoryOutputStream& out, std::uint64_t v)
{
    out.writeIntBigEndian(static_cast<int>(static_cast<std::uint32_t>(v)));
}

void putLe16(juce::MemoryOutputStream& out, std::uint32_t v)
{
    out.writeShort(static_cast<short>(v));
}

void putLe32(juce::MemoryOutputStream& out, std::uint64_t v)
{
    out.writeInt(static_cast<int>(static_cast<std::uint32_t>(v)));
}

// Walks the chunks that follow a 12-byte container header up to the end of
// the stream: visit(id, size, body offset) answers nothing to go on to the
// next chunk, or the status the walk ends with. A walk that runs out of
// chunks ends with atEnd.
template <typename Visit>
SourceStatus walkChunks(juce::InputStream& in, std::int64_t size, bool bigEndian, const StopCheck& stop,
                        SourceStatus atEnd, Visit&& visit)
{
    std::int64_t pos = 12;
    for (int chunk = 1; pos + 8 <= size; ++chunk)
    {
        if (chunk % chunksPerStopCheck == 0 && stop && stop())
            return SourceStatus::stopped;
        std::uint8_t h[8];
        if (!readAt(in, pos, h, 8))
            break;
        const std::uint32_t chunkSize = bigEndian ? be32(h + 4) : le32(h + 4);
        if (const Answer end = visit(h, chunkSize, pos + 8))
            return *end;
        pos += 8 + static_cast<std::int64_t>(chunkSize) + (chunkSize & 1u);
    }
    return atEnd;
}

} // namespace

HeaderCheck checkWavHeader(juce::InputStream& in, const StopCheck& stop)
{
    HeaderCheck result;
    const std::int64_t size = in.getTotalLength();
    std::uint8_t head[12];
    if (size < 12 || !readAt(in, 0, head, 12))
        return result;
    const bool rf64 = is(head, "RF64");
    if ((!is(head, "RIFF") && !rf64) || !is(head + 8, "WAVE"))
        return result;

    PcmLayout layout;
    bool haveFormat = false;
    std::int64_t rf64DataSize = -1;
    // An RF64 file's own size lies in its ds64 chunk.
    const std::uint32_t headerSize = le32(head + 4);
    std::int64_t containerEnd = rf64 && headerSize == 0xFFFFFFFFu ? -1 : containerEndFrom(headerSize);
    const SourceStatus status =
        walkChunks(in, size, false, stop, SourceStatus::damaged,
                   [&](const std::uint8_t* id, std::uint32_t chunkSize, std::int64_t body) -> Answer {
                       if (is(id, "data"))
                       {
                           if (!haveFormat)
                               return SourceStatus::damaged;
                           std::uint64_t declared = chunkSize;
                           if (rf64 && chunkSize == 0xFFFFFFFFu)
                           {
                               if (rf64DataSize < 0)
                                   return SourceStatus::damaged;
                               declared = static_cast<std::uint64_t>(rf64DataSize);
                           }
                           // A writer that never finished leaves the sizes of an
                           // empty file in front of its audio (an RF64 writer its
                           // ds64 chunk's zeros).
                           if (declared == 0)
                               if (const Answer unfinished = unfinishedWavAudio(in, layout, body, containerEnd, stop))
                                   return *unfinished;
                           // A data chunk may run past the end: a cut file keeps what it holds.
                           return setFrames(layout, body, declared, size);
                       }
                       if (body + static_cast<std::int64_t>(chunkSize) > size)
                           return SourceStatus::damaged;
                       if (is(id, "ds64") && rf64)
                       {
                           std::uint8_t ds[16];
                           if (chunkSize < 28 || !readAt(in, body, ds, 16))
                               return SourceStatus::damaged;
                           const std::uint64_t dataSize = le64(ds + 8);
                           rf64DataSize =
                               dataSize > static_cast<std::uint64_t>(size) ? size : static_cast<std::int64_t>(dataSize);
                           if (headerSize == 0xFFFFFFFFu)
                               containerEnd = rf64ContainerEnd(le64(ds), size);
                       }
                       else if (is(id, "fmt "))
                       {
                           std::uint8_t fmt[40];
                           const int n = static_cast<int>(std::min<std::uint32_t>(chunkSize, 40));
                           if (haveFormat || chunkSize < 16 || !readAt(in, body, fmt, n))
                               return SourceStatus::damaged;
                           const SourceStatus format = readWavFormat(fmt, chunkSize, layout);
                           if (format != SourceStatus::ok)
                               return format;
                           haveFormat = true;
                       }
                       return std::nullopt;
                   });
    return {status, status == SourceStatus::ok ? layout : PcmLayout{}};
}

HeaderCheck checkAiffHeader(juce::InputStream& in, const StopCheck& stop)
{
    HeaderCheck result;
    const std::int64_t size = in.getTotalLength();
    std::uint8_t head[12];
    if (size < 12 || !readAt(in, 0, head, 12))
        return result;
    const bool aifc = is(head + 8, "AIFC");
    if (!is(head, "FORM") || (!is(head + 8, "AIFF") && !aifc))
        return result;

    bool haveCommon = false, haveSound = false;
    int channels = 0, bits = 0;
    std::uint32_t frames = 0;
    double rate = 0.0;
    char encoding[4] = {'N', 'O', 'N', 'E'};
    std::int64_t soundStart = 0;
    std::uint64_t soundBytes = 0;
    const std::int64_t containerEnd = containerEndFrom(be32(head + 4));
    const SourceStatus walked =
        walkChunks(in, size, true, stop, SourceStatus::ok,
                   [&](const std::uint8_t* id, std::uint32_t chunkSize, std::int64_t body) -> Answer {
                       const bool pastTheEnd = body + static_cast<std::int64_t>(chunkSize) > size;
                       if (is(id, "SSND"))
                       {
                           std::uint8_t s[8];
                           if (haveSound || !readAt(in, body, s, 8))
                               return SourceStatus::damaged;
                           const std::uint32_t offset = be32(s);
                           const std::int64_t audioStart = body + 8 + static_cast<std::int64_t>(offset);
                           if (chunkSize <= 8 && audioStart < size)
                           {
                               // A writer that never finished leaves the size of an
                               // empty sound chunk (0, or only its offset and block
                               // size fields) in front of its audio: the audio runs
                               // to the end of the file.
                               const AfterEmptyAudio next = whatFollowsEmptyAudio(
                                   in, body + chunkSize + (chunkSize & 1u), containerEnd, size, true, "SSND", stop);
                               if (next == AfterEmptyAudio::stopped)
                                   return SourceStatus::stopped;
                               if (next == AfterEmptyAudio::anotherAudio)
                                   return SourceStatus::damaged;
                               if (next == AfterEmptyAudio::audio)
                               {
                                   haveSound = true;
                                   soundStart = audioStart;
                                   soundBytes = static_cast<std::uint64_t>(size - audioStart);
                                   return SourceStatus::ok;
                               }
                           }
                           if (chunkSize < 8)
                               return SourceStatus::damaged;
                           if (offset > chunkSize - 8)
                               return SourceStatus::damaged;
                           haveSound = true;
                           soundStart = body + 8 + offset;
                           soundBytes = chunkSize - 8 - offset;
                           // A sound chunk may run past the end: a cut file keeps what it holds.
                           if (pastTheEnd)
                               return SourceStatus::ok;
                       }
                       else if (pastTheEnd)
                           return SourceStatus::damaged;
                       else if (is(id, "COMM"))
                       {
                           std::uint8_t c[22];
                           const int n = aifc && chunkSize >= 22 ? 22 : 18;
                           if (haveCommon || chunkSize < 18 || !readAt(in, body, c, n))
                               return SourceStatus::damaged;
                           channels = static_cast<std::int16_t>(be16(c));
                           frames = be32(c + 2);
                           bits = static_cast<std::int16_t>(be16(c + 6));
                           rate = extendedToDouble(c + 8);
                           if (n == 22)
                               std::memcpy(encoding, c + 18, 4);
                           haveCommon = true;
                       }
                       // Chunks after the format and the audio are not looked at
                       // (unless the frame count is 0: then the sound chunk's own
                       // size tells, and what follows it must be chunks).
                       if (haveCommon && haveSound && frames != 0)
                           return SourceStatus::ok;
                       return std::nullopt;
                   });
    if (walked != SourceStatus::ok)
        return {walked, {}};
    if (!haveCommon)
        return {SourceStatus::damaged, {}};
    if (channels <= 0 || !(rate > 0.0) || !std::isfinite(rate))
        return result;

    PcmLayout layout;
    layout.numChannels = channels;
    layout.sampleRate = rate;
    const std::string enc(encoding, 4);
    if ((enc == "NONE" || enc == "twos" || enc == "sowt") && bits >= 1 && bits <= 32)
    {
        layout.bytesPerSample = (bits + 7) / 8;
        layout.littleEndian = enc == "sowt";
    }
    else if ((enc == "fl32" || enc == "FL32") && bits == 32)
    {
        layout.bytesPerSample = 4;
        layout.isFloat = true;
        layout.littleEndian = false;
    }
    else
        return {SourceStatus::unsupportedEncoding, {}};

    if (!haveSound)
    {
        // Only a file of no frames may leave out its sound chunk.
        if (frames != 0)
            return {SourceStatus::damaged, {}};
        return {SourceStatus::ok, layout};
    }
    // The audio ends where the sound chunk says or where the file ends,
    // whichever comes first.
    const std::int64_t soundEnd = std::min<std::int64_t>(size, soundStart + static_cast<std::int64_t>(soundBytes));
    // A frame count of 0 in front of sound data was never written (a writer
    // that did not finish): the sound chunk's size gives the audio.
    const std::uint64_t bytesDeclared =
        frames == 0 ? soundBytes
                    : static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(layout.bytesPerFrame());
    const SourceStatus status = setFrames(layout, soundStart, bytesDeclared, soundEnd);
    return {status, status == SourceStatus::ok ? layout : PcmLayout{}};
}

juce::MemoryBlock canonicalWavHeader(const PcmLayout& layout)
{
    const auto bytesPerFrame = static_cast<std::uint64_t>(layout.bytesPerFrame());
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(layout.framesPresent) * bytesPerFrame;
    // The framework reads the rate as a signed 32-bit value and fails on a
    // negative one; its caller sets the exact rate afterwards, and the rates
    // the analysis accepts are far below this.
    const auto rate = static_cast<std::uint32_t>(std::min(layout.sampleRate, 2147483647.0));
    const bool rf64 = dataBytes > 0xFFFFFFFFull - 36;
    juce::MemoryOutputStream out;
    if (rf64)
    {
        put(out, "RF64");
        putLe32(out, 0xFFFFFFFFu);
        put(out, "WAVE");
        put(out, "ds64");
        putLe32(out, 28);
        out.writeInt64(static_cast<juce::int64>(72 + dataBytes - 8)); // RIFF size
        out.writeInt64(static_cast<juce::int64>(dataBytes));
        out.writeInt64(layout.framesPresent);
        putLe32(out, 0); // no table
    }
    else
    {
        put(out, "RIFF");
        putLe32(out, 36 + dataBytes);
        put(out, "WAVE");
    }
    put(out, "fmt ");
    putLe32(out, 16);
    putLe16(out, layout.isFloat ? 3 : 1);
    putLe16(out, static_cast<std::uint32_t>(layout.numChannels));
    putLe32(out, rate);
    putLe32(out, static_cast<std::uint64_t>(rate) * bytesPerFrame);
    putLe16(out, static_cast<std::uint32_t>(bytesPerFrame));
    putLe16(out, static_cast<std::uint32_t>(layout.bytesPerSample * 8));
    put(out, "data");
    putLe32(out, rf64 ? 0xFFFFFFFFull : dataBytes);
    return out.getMemoryBlock();
}

juce::MemoryBlock canonicalAiffHeader(const PcmLayout& layout)
{
    // The framework reads the sizes and the frame count as signed 32-bit
    // values; its caller sets the real length afterwards.
    constexpr std::uint64_t maxSize = 0x7FFFFFF0u;
    const std::uint64_t dataBytes =
        static_cast<std::uint64_t>(layout.framesPresent) * static_cast<std::uint64_t>(layout.bytesPerFrame());
    juce::MemoryOutputStream out;
    put(out, "FORM");
    putBe32(out, std::min<std::uint64_t>(4 + 32 + 16 + dataBytes, maxSize));
    put(out, "AIFC");
    put(out, "COMM");
    putBe32(out, 24);
    putBe16(out, static_cast<std::uint32_t>(layout.numChannels));
    putBe32(out, std::min<std::uint64_t>(static_cast<std::uint64_t>(layout.framesPresent), maxSize));
    putBe16(out, static_cast<std::uint32_t>(layout.bytesPerSample * 8));
    // The framework takes rates from 2 Hz to 2^29 Hz here; the caller sets the
    // exact rate afterwards.
    std::uint8_t rate[10];
    doubleToExtended(std::clamp(std::floor(layout.sampleRate), 2.0, 536870912.0), rate);
    out.write(rate, 10);
    put(out, layout.isFloat ? "fl32" : layout.littleEndian ? "sowt" : "NONE");
    out.writeByte(0); // empty name, padded to an even length
    out.writeByte(0);
    put(out, "SSND");
    putBe32(out, std::min<std::uint64_t>(8 + dataBytes, maxSize - 44));
    putBe32(out, 0); // offset
    putBe32(out, 0); // block size
    return out.getMemoryBlock();
}

} // namespace nelvaro
