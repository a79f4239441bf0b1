#pragma once

#include "pipeline/audio_source.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace nelvaro {

// What a walk over the pages of an Ogg stream found before anything decodes it.
struct OggScan
{
    // ok; damaged: a Vorbis setup header whose codebooks would make the
    // decoder allocate more than maxVorbisSetupBytes, or too many Vorbis
    // streams begun at once; stopped: the stop check turned true.
    SourceStatus status = SourceStatus::ok;
    // The frames the Vorbis streams claim: the sum of each stream's last
    // granule position; -1 when no Vorbis stream gives one.
    std::int64_t framesClaimed = -1;
};

// The most a Vorbis setup header may make the decoder allocate for its
// codebooks (the encoders' setups need less than 1 MB; a forged one can ask
// for gigabytes, which the decoder allocates and fills before it checks
// anything else).
constexpr std::int64_t maxVorbisSetupBytes = std::int64_t{64} << 20;

// Walks every page of the stream from its start (each page's checksum
// verified), reads the three header packets of every Vorbis stream (every
// link of a chained file) and checks each setup header's codebooks against
// the bound. Pages of other codecs are skipped. The stop check is asked
// every 64 KB.
OggScan scanOggPages(juce::InputStream& in, const StopCheck& stop = {});

// The bytes the decoder would allocate for the codebooks of one setup header
// packet ("\x05vorbis" and what follows), counted before it unpacks them. A
// packet that ends early or breaks the format is counted as far as it goes
// (the decoder refuses it itself).
std::int64_t vorbisSetupBytes(const unsigned char* packet, std::size_t bytes);

} // namespace nelvaro
