/*
 * Buffered output and plain input on a descriptor that the caller owns, with each stream keeping
 * its own file offset and reading or writing there through pread and pwrite. On output, write
 * gathers small writes in the buffer, and flush (also run by setPosition and the destructor) hands
 * them to writeOut, which loops over partial writes. The first failed write is kept, and every
 * later call then fails. On input, the length is fixed at construction, and reads never go past
 * it.
 */
#include "pipeline/files/descriptor_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nelvaro {

DescriptorOutputStream::DescriptorOutputStream(int descriptor_, std::size_t bufferSize)
    : descriptor(descriptor_),
      buffer(bufferSize)
{
}

DescriptorOutputStream::~DescriptorOutputStream()
{
    // Bytes still in the buffer reach the file here; the result of this write can only be seen
    // through failed() before the stream goes.
    flush();
}

bool DescriptorOutputStream::writeOut(const char* data, std::size_t numBytes)
{
    while (numBytes > 0 && !writeFailed)
    {
        const ssize_t n = ::pwrite(descriptor, data, numBytes, position);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also counts as a failure, so the loop cannot spin without progress.
        if (n <= 0)
        {
            writeFailed = true;
            break;
        }
        data += n;
        numBytes -= static_cast<std::size_t>(n);
        position += n;
    }
    return !writeFailed;
}

void DescriptorOutputStream::flush()
{
    const std::size_t n = used;
    // The buffer is emptied even when writeOut fails; the failure stays in writeFailed instead.
    used = 0;
    writeOut(buffer.data(), n);
}

bool DescriptorOutputStream::setPosition(juce::int64 newPosition)
{
    // Buffered bytes land at the old position before the position moves, even when the new one is
    // refused.
    flush();
    if (newPosition < 0)
        return false;
    position = newPosition;
    return !writeFailed;
}

bool DescriptorOutputStream::write(const void* data, std::size_t numBytes)
{
    if (writeFailed)
        return false;
    const char* bytes = static_cast<const char*>(data);
    // With a 4096-byte buffer holding 4000 bytes, a 200-byte write does not fit: 4000 bytes are
    // flushed and the 200 are buffered. A write of 5000 bytes goes straight to the file.
    if (used + numBytes <= buffer.size())
    {
        std::memcpy(buffer.data() + used, bytes, numBytes);
        used += numBytes;
        return true;
    }
    flush();
    if (numBytes < buffer.size())
    {
        std::memcpy(buffer.data(), bytes, numBytes);
        used = numBytes;
        return !writeFailed;
    }
    return writeOut(bytes, numBytes);
}

DescriptorInputStream::DescriptorInputStream(int descriptor_) : descriptor(descriptor_)
{
    struct stat info
    {};
    // When fstat fails, length stays 0 and the stream reads nothing.
    if (::fstat(descriptor, &info) == 0)
        length = info.st_size;
}

int DescriptorInputStream::read(void* destination, int maxBytesToRead)
{
    char* out = static_cast<char*>(destination);
    int total = 0;
    while (total < maxBytesToRead && position < length)
    {
        const auto wanted = static_cast<std::size_t>(std::min<juce::int64>(maxBytesToRead - total, length - position));
        const ssize_t n = ::pread(descriptor, out + total, wanted, position);
        if (n < 0 && errno == EINTR)
            continue;
        // A 0 from pread means the file is now shorter than the recorded length, so read returns
        // what it has.
        if (n <= 0)
            break;
        total += static_cast<int>(n);
        position += n;
    }
    return total;
}

bool DescriptorInputStream::setPosition(juce::int64 newPosition)
{
    // Clamped and always true: with length 100, setPosition(150) gives 100, and the stream is
    // exhausted.
    position = juce::jlimit<juce::int64>(0, length, newPosition);
    return true;
}

} // namespace nelvaro
