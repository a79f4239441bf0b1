#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace nelvaro {

// Streams on a file that is already open, known by its descriptor rather than
// by its path: a file reached through a folder's descriptor has a path that
// may be too long to open again, or none that the framework could name. The
// streams read and write at their own positions (pread, pwrite) and neither
// closes the descriptor, which stays with its owner and must outlive them.

// Writes from the start of the file, through a buffer of `bufferSize` bytes
// (none: every write goes straight to the file). A failed write is kept: the
// stream fails from then on.
class DescriptorOutputStream : public juce::OutputStream
{
public:
    DescriptorOutputStream(int descriptor, std::size_t bufferSize);
    ~DescriptorOutputStream() override;

    DescriptorOutputStream(const DescriptorOutputStream&) = delete;
    DescriptorOutputStream& operator=(const DescriptorOutputStream&) = delete;

    // Whether every write so far reached the file (buffered bytes count once
    // they are flushed).
    bool failed() const { return writeFailed; }

    void flush() override;
    bool setPosition(juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position + static_cast<juce::int64>(used); }
    bool write(const void* data, std::size_t numBytes) override;

private:
    bool writeOut(const char* data, std::size_t numBytes);

    const int descriptor;
    std::vector<char> buffer;
    std::size_t used = 0;     // bytes in the buffer
    juce::int64 position = 0; // of the buffer's first byte in the file
    bool writeFailed = false;
};

// Reads the file from its start; its length is taken when the stream is made.
class DescriptorInputStream : public juce::InputStream
{
public:
    explicit DescriptorInputStream(int descriptor);

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    int read(void* destination, int maxBytesToRead) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition(juce::int64 newPosition) override;

private:
    const int descriptor;
    juce::int64 length = 0, position = 0;
};

} // namespace nelvaro
