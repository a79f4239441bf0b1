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
    // decoder allocate more than maxVorbisSetupBytes or take more than
    // maxVorbisSetupStackBytes of the decoding thread's stack, or too many
    // Vorbis streams begun at once; stopped: the stop check turned true.
    SourceStatus status = SourceStatus::ok;
    // The frames the Vorbis streams claim: the sum of each stream's last
    // granule position (at most the largest 64-bit value); -1 when no Vorbis
    // stream gives one.
    std::int64_t framesClaimed = -1;
};

// The most a Vorbis setup header may make the decoder allocate for its
// codebooks (the encoders' setups need less than 1 MB; a forged one can ask
// for gigabytes, which the decoder allocates and fills before it checks
// anything else).
constexpr std::int64_t maxVorbisSetupBytes = std::int64_t{64} << 20;

// The most stack the decoder may take for one codebook while it builds its
// decoding tables: it sorts the codes of the entries in use through a pointer
// and an index per entry reserved on the stack (alloca), 12 bytes an entry, so
// 2^20 entries overflow a thread's 8 MiB. 1 MiB holds 87,381 entries in use
// (the encoders' largest codebook has 6,561) and leaves half of even the
// smallest default thread stack (2 MiB, where the stack limit is unlimited)
// to the rest of the decoding. The decoder's other stack reservations are
// bounded by the format itself (channels, the 8,192-sample block size) to a
// few tens of KiB.
constexpr std::int64_t maxVorbisSetupStackBytes = std::int64_t{1} << 20;

// Walks every page of the stream from its start (each page's checksum
// verified), reads the three header packets of every Vorbis stream (every
// link of a chained file) and checks each setup header's codebooks against
// the bounds. Pages of other codecs are skipped. The stop check is asked
// every 64 KB.
OggScan scanOggPages(juce::InputStream& in, const StopCheck& stop = {});

// What the decoder would take for the codebooks of one setup header packet
// ("\x05vorbis" and what follows), counted before it unpacks them. A packet
// that ends early or breaks the format is counted as far as it goes (the
// decoder refuses it itself).
struct VorbisSetupNeeds
{
    std::int64_t heapBytes = 0;  // allocated for all codebooks together
    std::int64_t stackBytes = 0; // reserved on the stack for the largest codebook
};
VorbisSetupNeeds vorbisSetupNeeds(const unsigned char* packet, std::size_t bytes);

} // namespace nelvaro
