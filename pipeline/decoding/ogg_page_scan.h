#pragma once

#include "pipeline/decoding/source_status.h"
#include "pipeline/stop_check.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace nelvaro {

// What a walk over the pages of an Ogg stream found before anything decodes it.
struct OggScan
{
    // ok; damaged: a Vorbis setup header whose decoding tables would take the
    // decoder more than maxVorbisSetupBytes of memory, more than
    // maxVorbisSetupStackBytes of the decoding thread's stack or more than
    // maxVorbisSetupWork to build, setup headers whose tables would take
    // longer to build than the file's setup headers allow (see
    // vorbisSetupWorkAllowed), or too many Vorbis streams begun at once;
    // stopped: the stop check turned true.
    SourceStatus status = SourceStatus::ok;
    // The frames the Vorbis streams claim: the sum of each stream's last
    // granule position (at most the largest 64-bit value); -1 when no Vorbis
    // stream gives one.
    std::int64_t framesClaimed = -1;
    // The most memory the decoder takes for one link's setup (its heapBytes),
    // over the links whose setup headers were read; 0 when there were none.
    std::int64_t decoderBytes = 0;
};

// The most memory a Vorbis setup header may make the decoder take for one
// link: its codebooks, floors, residues, mappings and modes and their decoding
// tables, and the buffers its identification header sizes, counted as the
// allocator takes them. The encoders' setups need less than 1 MB; a forged
// one can ask for gigabytes (a codebook of millions of entries, residues of
// millions of small tables), which the decoder allocates and fills, without
// checking that an allocation succeeded, whether a mode uses them or not.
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

// The most work (steps as VorbisSetupNeeds::work counts them, well under a
// nanosecond each where it was measured) the decoder may take to build one
// link's tables and free them again: a tenth of a second or so, which it
// spends without a look at the stop check. The encoders' setups take at most
// 6,000,000 steps (2 ms).
constexpr std::int64_t maxVorbisSetupWork = 200'000'000;

// The decoder builds every link's tables twice (once while the frames are
// counted on opening, once while they are read) and frees them at the end of
// the link. The work of all of it, over the whole file, may be at most
// vorbisSetupWorkAllowed(b) for b bytes of setup headers in the file, counted
// link by link (steps as VorbisSetupNeeds::work counts them, well under a
// nanosecond each where it was measured): 2,000,000,000 steps, and 3,000 a
// byte of setup header. The encoders' setups take at most 550 steps a byte
// (libvorbis at every quality, rate and channel count: setups of 2 to 11 KB,
// 0.3 to 2 ms), so a chain of any number of their links stays within it; a
// forged setup packs a codebook of 87,381 entries into 20 bytes, or millions
// of residue tables into a few hundred. A file of a few hundred kilobytes so
// spends at most a second or two building tables.
constexpr std::int64_t vorbisSetupWorkFixed = 2'000'000'000;
constexpr std::int64_t vorbisSetupWorkPerByte = 3'000;
constexpr std::int64_t vorbisSetupWorkAllowed(std::int64_t setupBytes)
{
    return vorbisSetupWorkFixed + vorbisSetupWorkPerByte * setupBytes;
}

// Walks every page of the stream from its start (each page's checksum
// verified), reads the three header packets of every Vorbis stream (every
// link of a chained file) and checks each setup header, and all of them
// together, against the bounds. Pages of other codecs are skipped. The stop
// check is asked every 64 KB.
OggScan scanOggPages(juce::InputStream& in, const StopCheck& stop = {});

// What the decoder takes for one link, counted from its identification
// header packet ("\x01vorbis" and what follows) and its setup header packet
// ("\x05vorbis" ...) before it unpacks them, as libvorbis 1.3 unpacks a setup
// and builds its decoding tables on glibc's allocator (x86_64): every block
// it allocates, in use or not, and the work of filling and freeing them. A
// setup that ends early or breaks the format is counted as far as the
// decoder would unpack it (it refuses the rest).
struct VorbisSetupNeeds
{
    std::int64_t heapBytes = 0;   // the most it holds at once (blocks, with the allocator's headers and rounding)
    std::int64_t allocations = 0; // the blocks it allocates (and frees again)
    std::int64_t stackBytes = 0;  // reserved on the stack for the largest codebook
    std::int64_t work = 0;        // steps of building the tables once and freeing them
};
VorbisSetupNeeds vorbisSetupNeeds(const unsigned char* identification, std::size_t identificationBytes,
                                  const unsigned char* setup, std::size_t setupBytes);

} // namespace nelvaro
