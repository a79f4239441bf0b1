#pragma once

#include "pipeline/decoding_format.h"

namespace nelvaro {

// Ogg Vorbis decoded by libvorbisfile behind the framework's reader interface.
// The stream is decoded once on opening to count its frames, so the length is
// what the stream really holds, whatever its last page's granule position
// claims. Chained streams whose links differ in channel count or rate are an
// unsupported encoding; an Ogg stream of another codec too. Frames are
// delivered as 32-bit floats.
class VorbisAudioFormat final : public DecodingAudioFormat
{
public:
    VorbisAudioFormat();

    juce::Array<int> getPossibleSampleRates() override;

protected:
    std::unique_ptr<OpeningReader> makeReader(juce::InputStream* stream) override;
};

} // namespace nelvaro
