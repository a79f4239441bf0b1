#pragma once

#include "pipeline/decoding/decoding_format.h"

namespace nelvaro {

// Native FLAC decoded by libFLAC behind the framework's reader interface.
// The stream is decoded once on opening to count its frames, so the length is
// what the stream really holds, whatever its stream info claims; nothing
// decodes it again without the stop check. Every audio frame lies at the
// position its header gives: a frame that is damaged or missing leaves
// silence in its place, never a shift of the frames after it. The silence is
// the reader's own: the silence libFLAC makes up by itself in place of lost
// frames is left out, and the frame after it is kept whole. A fixed-size
// frame's frame number puts it at that many blocks of the stream's block
// size whatever the stream info's smallest and largest block sizes say
// (libFLAC gives it as a sample number where they differ), unless the
// stream's fixed-size frames step by whole blocks: those carry sample
// numbers, the form of one old encoder. Frames are delivered as integers,
// left-justified in 32 bits, as the framework's own FLAC reader delivers them.
//
// The stream is damaged when it has no audio frame though its stream info
// declares some, a second stream info, frames whose channel count, bit depth
// or rate differ from the stream info, a frame placed before the end of the
// frames already read (other than a joined stream starting again at 0), or
// more silence standing in for lost frames than audio decoded. Reading seeks
// by decoding from the start again (a backward seek) or onwards; a stream
// that ends before the counted length while it is read has ended early
// (OpeningReader::endedEarly). Opening and
// reading throw std::bad_alloc when the memory for decoded samples runs out
// (libFLAC's own state says "memory allocation error" for damaged metadata
// as well: that ends the decoding like any other failure).
class FlacAudioFormat final : public DecodingAudioFormat
{
public:
    FlacAudioFormat();

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override { return {8, 16, 24, 32}; }

protected:
    std::unique_ptr<OpeningReader> makeReader(juce::InputStream* stream) override;
};

} // namespace nelvaro
