#pragma once

#include "pipeline/audio_source.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace nelvaro {

// What one decode of a FLAC stream found.
struct FlacCount
{
    SourceStatus status = SourceStatus::notReadable;
    std::int64_t frames = 0;    // samples per channel in the audio frames that decoded
    std::uint64_t declared = 0; // the stream info's total (0: not given)
    int channels = 0;
    int bitsPerSample = 0;
    unsigned int sampleRate = 0;
    // Byte offset just past the stream info block (its body is the 34 bytes
    // before it); -1 when unknown.
    std::int64_t streamInfoEnd = -1;
};

// Decodes a FLAC stream from its start with libFLAC and counts the samples of
// its audio frames, whatever its stream info claims. notReadable: no stream
// info (not a FLAC stream); damaged: a second stream info, or audio frames
// whose channel count, bit depth or rate differ from it; stopped: the stop
// check turned true (asked before every read).
FlacCount countFlacFrames(juce::InputStream& in, const StopCheck& stop = {});

} // namespace nelvaro
