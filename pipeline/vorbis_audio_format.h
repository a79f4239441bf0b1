#pragma once

#include "pipeline/audio_source.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace nelvaro {

// Ogg Vorbis decoded by libvorbisfile behind the framework's reader interface.
// The stream is decoded once on opening to count its frames, so the length is
// what the stream really holds, whatever its last page's granule position
// claims. Chained streams whose links differ in channel count or rate are an
// unsupported encoding; an Ogg stream of another codec too. Frames are
// delivered as 32-bit floats.
class VorbisAudioFormat final : public juce::AudioFormat
{
public:
    VorbisAudioFormat();
    ~VorbisAudioFormat() override;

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

    // Opens the stream; the stop check is asked while the frames are counted.
    static OpenedSource open(std::unique_ptr<juce::InputStream> stream, const StopCheck& stop);
};

} // namespace nelvaro
