#pragma once

#include "pipeline/decoding/decoding_format.h"

namespace nelvaro {

// Ogg Vorbis decoded by libvorbisfile behind the framework's reader interface.
// Every page is checked before the decoder sees it: a setup header whose
// decoding tables would take more memory, or more of the thread's stack, than
// any encoder's is damage, and so are setup headers that would take longer to
// build than their bytes allow (ogg_page_scan.h). Opening throws std::bad_alloc
// when a link's tables would not fit the memory there is (available_memory.h):
// the decoder would use its failed allocations. The stream is decoded once on
// opening to count its frames, so the length is what the stream really holds,
// whatever its last page's granule position claims; holes (missing pages) are
// passed over when counting and reading alike, and a stream that ends before
// the counted length while it is read has ended early
// (OpeningReader::endedEarly). The decoder reads the stream as it would read a
// pipe: the links of a chained file one after the other, each when it is
// reached (never all of them first), and a seek decodes up to its place.
// Chained streams whose links differ in channel count or rate are an
// unsupported encoding; an Ogg stream of another codec too. A stream of more
// channels than a working copy takes (maxSourceChannels) is not decoded: it
// opens with its format and no frames, and the working copy refuses it. Frames
// are delivered as 32-bit floats.
class VorbisAudioFormat final : public DecodingAudioFormat
{
public:
    VorbisAudioFormat();

    juce::Array<int> getPossibleSampleRates() override;

protected:
    std::unique_ptr<OpeningReader> makeReader(juce::InputStream* stream) override;
};

} // namespace nelvaro
