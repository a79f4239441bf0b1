#pragma once

#include "pipeline/decoding/source_status.h"
#include "pipeline/stop_check.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace nelvaro {

// The sample layout of an uncompressed WAV or AIFF file, as its chunks give it
// and as far as the file really holds it.
struct PcmLayout
{
    int numChannels = 0;
    double sampleRate = 0.0;
    int bytesPerSample = 0; // 1 to 4; samples of fewer bits lie left-justified in them
    bool isFloat = false;
    bool littleEndian = true;   // every WAV file; AIFF only with the "sowt" encoding
    std::int64_t dataStart = 0; // file offset of the first frame
    std::int64_t framesDeclared = 0;
    std::int64_t framesPresent = 0; // whole frames of the declared ones that the file holds

    int bytesPerFrame() const { return numChannels * bytesPerSample; }
};

struct HeaderCheck
{
    SourceStatus status = SourceStatus::notReadable;
    PcmLayout layout; // valid when status is ok
};

// Walks a RIFF/RF64 WAVE file's chunks (sizes, pad bytes, the order of "fmt "
// and "data") up to its data chunk, without trusting any size that runs past
// the end of the stream. notReadable: not a WAVE file, or no channels or no
// rate (no format could read it); damaged: a chunk before the audio runs past
// the end, the format chunk is short, missing, repeated or comes after the
// data, no data chunk, or declared audio of which no frame is present;
// unsupportedEncoding: anything but integer PCM of 1 to 32 bits in whole-byte
// containers or 32-bit float (A-law, ADPCM, 64-bit float, containers that do
// not match the block size, ...). Chunks after the data chunk are not looked at,
// unless the data chunk's size is 0 with bytes after it: those are the audio of
// a writer that never finished, which runs to the end of the file, unless the
// container's own size was written, holds them, and they are whole chunks.
HeaderCheck checkWavHeader(juce::InputStream& in, const StopCheck& stop = {});

// The same for an AIFF or AIFC file ("COMM" and "SSND" in any order; the
// encodings "NONE", "twos", "sowt" and "fl32"; a sound chunk of size 0 or 8,
// only its offset and block size, stands for an empty data chunk).
HeaderCheck checkAiffHeader(juce::InputStream& in, const StopCheck& stop = {});

// A minimal header describing the layout with framesPresent frames, to be
// followed directly by the audio bytes: what the framework's WAV and AIFF
// readers are given instead of the file's own chunks.
juce::MemoryBlock canonicalWavHeader(const PcmLayout& layout);
juce::MemoryBlock canonicalAiffHeader(const PcmLayout& layout);

} // namespace nelvaro
