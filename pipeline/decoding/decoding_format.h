#pragma once

#include "pipeline/decoding/source_status.h"
#include "pipeline/stop_check.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>

namespace nelvaro {

// A reader that checks and measures its stream when it is opened, so that its
// length is what the stream really holds. Frames are 32-bit floats unless
// the reader says otherwise (usesFloatingPointData false: integers).
class OpeningReader : public juce::AudioFormatReader
{
public:
    using juce::AudioFormatReader::AudioFormatReader;

    // Reads the stream's headers and finds its length; the stop check is
    // asked meanwhile.
    virtual SourceStatus open(const StopCheck& stop) = 0;
    // The length the stream's headers claim; -1 when they claim none.
    virtual std::int64_t framesDeclared() const { return -1; }
    // True once a read found the stream ending before the length that open
    // found (by decoding it, or by walking its chunks): its bytes are no
    // longer what they were (the file was cut or changed, or could not be
    // read again). Such a stream is damaged, not shorter; further reads fail.
    bool endedEarly() const { return streamEndedEarly; }

protected:
    // The stop check given to open, which the reader asks while it reads as
    // well; once it has answered true, the reader stays stopped.
    bool shouldStop()
    {
        stopped = stopped || (stopCheck && stopCheck());
        return stopped;
    }

    StopCheck stopCheck;
    bool stopped = false;
    bool streamEndedEarly = false;
};

// A format that only decodes, through an OpeningReader of its own.
class DecodingAudioFormat : public juce::AudioFormat
{
public:
    DecodingAudioFormat(const char* name, const char* extension);
    ~DecodingAudioFormat() override;

    juce::Array<int> getPossibleBitDepths() override { return {32}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                             const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;

    // Opens the stream, which the reader takes over.
    OpenedSource open(std::unique_ptr<juce::InputStream> stream, const StopCheck& stop);

protected:
    // A reader on the stream, which it owns, not yet opened.
    virtual std::unique_ptr<OpeningReader> makeReader(juce::InputStream* stream) = 0;
};

} // namespace nelvaro
