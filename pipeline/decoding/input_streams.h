#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace nelvaro {

// Moves a stream the way fseek moves a file (whence SEEK_SET, SEEK_CUR or
// SEEK_END); false when the place is invalid or cannot be reached. For the C
// decoders' seek callbacks.
bool seekStream(juce::InputStream& in, std::int64_t offset, int whence);

// A stream made of a header held in memory followed by a byte range of
// another stream: the decoder sees only that header and those bytes.
class SplicedInputStream final : public juce::InputStream
{
public:
    SplicedInputStream(juce::MemoryBlock header, std::unique_ptr<juce::InputStream> source, std::int64_t dataStart,
                       std::int64_t dataLength);

    // True once a read found the other stream holding less of the range than
    // it did when the range was given (the file was cut since); the read
    // delivered what was there.
    bool sourceEndedEarly() const { return endedEarly; }

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 newPosition) override;

private:
    juce::MemoryBlock header;
    std::unique_ptr<juce::InputStream> source;
    std::int64_t dataStart, dataLength;
    std::int64_t position = 0;
    bool endedEarly = false;
};

} // namespace nelvaro
