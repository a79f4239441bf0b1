/*
 * Makes an fseek-style seek for C decoder callbacks, and a stream that serves an in-memory header
 * followed by a byte range of another stream. In SplicedInputStream, positions below the header's
 * size read from the header. Positions above it map to dataStart plus the offset past the header.
 * The source is moved only when a read needs it.
 */
#include "pipeline/decoding/input_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nelvaro {

bool seekStream(juce::InputStream& in, std::int64_t offset, int whence)
{
    std::int64_t target = offset;
    if (whence == SEEK_CUR)
        target += in.getPosition();
    else if (whence == SEEK_END)
        target += in.getTotalLength();
    else if (whence != SEEK_SET)
        return false;
    // A negative target, such as SEEK_CUR by -10 from position 4, is refused before the stream is
    // asked.
    return target >= 0 && in.setPosition(target);
}

SplicedInputStream::SplicedInputStream(juce::MemoryBlock header_, std::unique_ptr<juce::InputStream> source_,
                                       std::int64_t dataStart_, std::int64_t dataLength_)
    : header(std::move(header_)),
      source(std::move(source_)),
      dataStart(dataStart_),
      dataLength(dataLength_)
{
}

juce::int64 SplicedInputStream::getTotalLength()
{
    return static_cast<juce::int64>(header.getSize()) + dataLength;
}

bool SplicedInputStream::isExhausted()
{
    return position >= getTotalLength();
}

int SplicedInputStream::read(void* destBuffer, int maxBytesToRead)
{
    auto* dest = static_cast<char*>(destBuffer);
    int done = 0;
    const auto headerSize = static_cast<std::int64_t>(header.getSize());
    if (maxBytesToRead <= 0)
        return 0;
    if (position < headerSize)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(maxBytesToRead, headerSize - position));
        std::memcpy(dest, static_cast<const char*>(header.getData()) + position, static_cast<std::size_t>(n));
        position += n;
        done += n;
    }
    // Example: a 44-byte header, dataLength 1000, position 40 and a 10-byte read give 4 header
    // bytes, then 6 source bytes starting at dataStart.
    const std::int64_t left = headerSize + dataLength - position;
    const int want = static_cast<int>(std::min<std::int64_t>(maxBytesToRead - done, left));
    if (want > 0)
    {
        const std::int64_t at = dataStart + (position - headerSize);
        // The source is re-seeked only after a setPosition call, so sequential reads need no seek.
        if (source->getPosition() != at && !source->setPosition(at))
        {
            endedEarly = true;
            return done;
        }
        // Loops because the source may return fewer bytes than asked; 0 or less means the range is
        // shorter than it was.
        for (int got = 0; got < want;)
        {
            const int n = source->read(dest + done, want - got);
            if (n <= 0)
            {
                endedEarly = true;
                break;
            }
            got += n;
            position += n;
            done += n;
        }
    }
    return done;
}

juce::int64 SplicedInputStream::getPosition()
{
    return position;
}

bool SplicedInputStream::setPosition(juce::int64 newPosition)
{
    // Always succeeds; a position at the end makes read return 0.
    position = std::clamp<std::int64_t>(newPosition, 0, getTotalLength());
    return true;
}

} // namespace nelvaro
