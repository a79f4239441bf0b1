#pragma once

#include "pipeline/audio_source.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace nelvaro {

// MPEG audio (layers 1 to 3, MPEG-1, 2 and 2.5) decoded by the system's MP3
// decoder library, libmpg123, behind the framework's reader interface. The
// whole file is scanned on opening, so the length is the number of frames the
// stream really holds; with an encoder's delay and padding recorded in its
// first frame (LAME/Info tag) they are removed, so a file decodes to exactly
// the samples that were encoded (gapless), frame 0 being the first encoded
// sample. Frames are delivered as 32-bit floats. Bytes that hold no MPEG
// audio frame are not a readable file.
class Mp3AudioFormat final : public juce::AudioFormat
{
public:
    Mp3AudioFormat();
    ~Mp3AudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&,
                                             int) override
    {
        return nullptr; // decoding only
    }
    using juce::AudioFormat::createWriterFor;

    // Opens the stream; the stop check is asked while the file is scanned.
    static OpenedSource open(std::unique_ptr<juce::InputStream> stream, const StopCheck& stop);
};

} // namespace nelvaro
