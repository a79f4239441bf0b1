#pragma once

#include "pipeline/decoding/decoding_format.h"

namespace nelvaro {

// MPEG audio (layers 1 to 3, MPEG-1, 2 and 2.5) decoded by the system's MP3
// decoder library, libmpg123, behind the framework's reader interface. The
// stream is decoded once on opening, so the length is the number of frames it
// really delivers. A stream ends at its first change of rate or channel count
// (files of different formats joined one after the other): its length and
// its audio are the first format's, never samples of what follows. With an
// encoder's delay and padding recorded in the first frame (the LAME extension
// of an Info tag, where the encoder names itself) they are removed, each no
// further than an encoder writes them and the padding only when the tag's
// frame count is the stream's, so a file decodes to exactly the samples that
// were encoded (gapless), frame 0 being the first encoded sample. A stream
// that ends before the counted length while it is read has ended early
// (OpeningReader::endedEarly). Frames are delivered as 32-bit floats. Bytes
// that hold no MPEG audio frame are not a readable file.
class Mp3AudioFormat final : public DecodingAudioFormat
{
public:
    Mp3AudioFormat();

    juce::Array<int> getPossibleSampleRates() override;

protected:
    std::unique_ptr<OpeningReader> makeReader(juce::InputStream* stream) override;
};

} // namespace nelvaro
