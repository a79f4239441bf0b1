// Ogg Vorbis files that ask the decoder for too much: setup headers whose
// tables (codebooks, residues, floors) would take gigabytes, more stack than
// a thread has or more memory than the process may have, chains of many links,
// which the decoder would walk on opening without a look at the stop check,
// chains of setups that would take minutes to build, and lengths claimed
// beyond 64 bits. What the page scan counts is checked against what the
// decoder really allocates.
#include "pipeline/decoding/audio_source.h"
#include "pipeline/decoding/ogg_page_scan.h"
#include "pipeline/files/working_copy.h"
#include "tests/pipeline/audio_fixtures.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include "support/allocation_counter.h"

#include <ogg/ogg.h>
#include <pthread.h>
#include <sys/resource.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <new>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

// Bits of a Vorbis packet, least significant first.
class VorbisBits
{
public:
    void put(std::uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i, ++used)
        {
            if (used % 8 == 0)
                bytes.push_back(0);
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | (((value >> i) & 1u) << (used % 8)));
        }
    }
    void zeros(std::int64_t bits)
    {
        for (; bits > 0 && used % 8 != 0; --bits)
            put(0, 1);
        bytes.resize(bytes.size() + static_cast<std::size_t>(bits / 8), 0);
        used += bits / 8 * 8;
        put(0, static_cast<int>(bits % 8));
    }
    Bytes bytes;

private:
    std::int64_t used = 0;
};

Bytes vorbisPacket(int type, const Bytes& body)
{
    Bytes p(7 + body.size());
    p[0] = static_cast<std::uint8_t>(type);
    std::memcpy(&p[1], "vorbis", 6);
    std::copy(body.begin(), body.end(), p.begin() + 7);
    return p;
}

// A packet on as many pages as it takes (255 segments of 255 bytes a page),
// each after the first flagged as continued; the last carries the granule
// position.
Bytes packetPages(const Bytes& packet, std::uint32_t serial, std::uint32_t& sequence, int headerType,
                  std::int64_t granule)
{
    constexpr std::size_t pageBytes = 255 * 255;
    Bytes out;
    std::size_t at = 0;
    do
    {
        const std::size_t take = std::min(pageBytes, packet.size() - at);
        const bool last = at + take == packet.size() && take < pageBytes;
        Bytes page;
        putId(page, "OggS");
        page.push_back(0);
        page.push_back(static_cast<std::uint8_t>((at > 0 ? 1 : 0) | (at == 0 ? headerType : 0)));
        putLe(page, static_cast<std::uint64_t>(last ? granule : -1), 8);
        putLe(page, serial, 4);
        putLe(page, sequence++, 4);
        putLe(page, 0, 4);
        Bytes lacing(take / 255, 255);
        if (take < pageBytes)
            lacing.push_back(static_cast<std::uint8_t>(take % 255));
        page.push_back(static_cast<std::uint8_t>(lacing.size()));
        append(page, lacing);
        page.insert(page.end(), packet.begin() + static_cast<long>(at), packet.begin() + static_cast<long>(at + take));
        fixOggChecksum(page, {0, page.size()});
        append(out, page);
        at += take;
        if (last)
            break;
    } while (true);
    return out;
}

// The pages of the three header packets of a stream of `channels` channels at
// 44.1 kHz with short and long blocks of 256 and 2,048 samples, no comments,
// and the given setup header packet.
Bytes vorbisHeaders(const Bytes& setupPacket, std::uint32_t serial, std::uint32_t& sequence, int channels = 1)
{
    Bytes id;
    putLe(id, 0, 4); // version
    id.push_back(static_cast<std::uint8_t>(channels));
    putLe(id, 44100, 4);
    for (int i = 0; i < 3; ++i)
        putLe(id, 0, 4); // bit rates
    id.push_back(0xB8);  // block sizes 256 and 2048
    id.push_back(1);
    Bytes comment;
    putLe(comment, 0, 8); // no vendor, no comments
    comment.push_back(1);
    Bytes ogg = oggPage(vorbisPacket(1, id), serial, sequence++, 2, 0);
    append(ogg, oggPage(vorbisPacket(3, comment), serial, sequence++, 0, 0));
    append(ogg, packetPages(setupPacket, serial, sequence, 0, 0));
    return ogg;
}

// The pages of the three header packets of a mono 44.1 kHz stream with short
// and long blocks of 256 and 2,048 samples, no comments, and the given setup.
Bytes vorbisHeaders(const VorbisBits& setup, std::uint32_t serial)
{
    Bytes id;
    putLe(id, 0, 4); // version
    id.push_back(1); // channels
    putLe(id, 44100, 4);
    for (int i = 0; i < 3; ++i)
        putLe(id, 0, 4); // bit rates
    id.push_back(0xB8);  // block sizes 256 and 2048
    id.push_back(1);
    Bytes comment;
    putLe(comment, 0, 8); // no vendor, no comments
    comment.push_back(1);
    Bytes ogg = oggPage(vorbisPacket(1, id), serial, 0, 2, 0);
    append(ogg, oggPage(vorbisPacket(3, comment), serial, 1, 0, 0));
    append(ogg, oggPage(vorbisPacket(5, setup.bytes), serial, 2, 0, 0));
    return ogg;
}

int bitsOf(std::uint32_t v)
{
    int n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

// The value count of a lookup of type 1: the greatest v with v^dimensions <=
// entries.
std::uint32_t lookup1Values(std::uint32_t entries, std::uint32_t dimensions)
{
    std::uint32_t v = 1;
    auto fits = [&](std::uint64_t x) {
        std::uint64_t power = 1;
        for (std::uint32_t d = 0; d < dimensions && power <= entries; ++d)
            power *= x;
        return power <= entries;
    };
    while (dimensions > 0 && fits(v + 1))
        ++v;
    return v;
}

// A codebook of `entries` (at least 2) entries of `dimensions` dimensions,
// every entry in use: a complete code of l and l + 1 bits (2^l <= entries <
// 2^(l+1)), its lengths given in order; with a lookup of the given type
// (values of one bit each) or none.
void putCompleteCodebook(VorbisBits& b, std::uint32_t entries, std::uint32_t dimensions = 1, int lookup = 0)
{
    int l = 0;
    while ((2u << l) <= entries)
        ++l;
    const std::uint32_t shorter = (2u << l) - entries; // the codes of l bits
    b.put(0x564342, 24);
    b.put(dimensions, 16);
    b.put(entries, 24);
    b.put(1, 1); // ordered lengths, starting at l
    b.put(static_cast<std::uint32_t>(l - 1), 5);
    b.put(shorter, bitsOf(entries));
    if (shorter < entries)
        b.put(entries - shorter, bitsOf(entries - shorter));
    b.put(static_cast<std::uint32_t>(lookup), 4);
    if (lookup != 0)
    {
        b.put(0, 32); // least value, step
        b.put(0, 32);
        b.put(0, 4); // values of one bit
        b.put(0, 1);
        b.zeros(lookup == 1 ? lookup1Values(entries, dimensions) : std::int64_t{entries} * dimensions);
    }
}

// A codebook of `entries` entries of `dimensions` dimensions of which the
// first `used` (at least 2) are in use, with a complete code, no lookup: one
// bit an entry and five more an entry in use.
void putSparseCodebook(VorbisBits& b, std::uint32_t entries, std::uint32_t dimensions, std::uint32_t used = 2)
{
    int l = 0;
    while ((2u << l) <= used)
        ++l;
    const std::uint32_t shorter = (2u << l) - used;
    b.put(0x564342, 24);
    b.put(dimensions, 16);
    b.put(entries, 24);
    b.put(0, 1); // unordered lengths, some entries unused
    b.put(1, 1);
    for (std::uint32_t e = 0; e < used; ++e)
    {
        b.put(1, 1);
        b.put(static_cast<std::uint32_t>(e < shorter ? l - 1 : l), 5);
    }
    b.zeros(entries - used);
    b.put(0, 4);
}

// A residue of a setup: its type, its partitions and its phrase book, and
// how many of its partitions have all eight stages (each on the value
// codebook, 1).
struct ResidueShape
{
    std::uint32_t type = 0;
    std::uint32_t partitions = 1;
    std::uint32_t phraseBook = 0;
    std::uint32_t stagedPartitions = 0;
};

// A setup header: codebook 0 (two entries), codebook 1 (two entries with a
// lookup) and the given ones after them; floor 0 (type 1, no partitions)
// and `floor0s` floors of type 0 after it; residue 0 (type 0, one partition,
// covering nothing) and the given ones; `mappings` mappings and `modes`
// short-block modes, all on floor 0 and residue 0. Packets of mode 0 leave
// floor 0 unused, so nothing else is ever used.
struct SetupShape
{
    std::vector<std::function<void(VorbisBits&)>> books;
    std::vector<ResidueShape> residues;
    int floor0s = 0;
    int mappings = 1;
    int modes = 1;
};

Bytes setupPacket(const SetupShape& shape)
{
    VorbisBits b;
    b.put(static_cast<std::uint32_t>(1 + shape.books.size()), 8);
    putCompleteCodebook(b, 2);
    putCompleteCodebook(b, 2, 1, 1);
    for (const auto& book : shape.books)
        book(b);
    b.put(0, 6); // one time-domain placeholder
    b.put(0, 16);
    b.put(static_cast<std::uint32_t>(shape.floor0s), 6);
    b.put(1, 16); // floor 0: type 1, no partitions, posts at 0 and 256
    b.put(0, 5);
    b.put(0, 2);
    b.put(8, 4);
    for (int i = 0; i < shape.floor0s; ++i)
    {
        b.put(0, 16); // type 0: order 8, rate 44100, 64 bark bands, amplitude of 6 bits, one book: 1
        b.put(8, 8);
        b.put(44100, 16);
        b.put(64, 16);
        b.put(6, 6);
        b.put(80, 8);
        b.put(0, 4);
        b.put(1, 8);
    }
    std::vector<ResidueShape> residues{ResidueShape{}};
    residues.insert(residues.end(), shape.residues.begin(), shape.residues.end());
    b.put(static_cast<std::uint32_t>(residues.size() - 1), 6);
    for (const ResidueShape& r : residues)
    {
        b.put(r.type, 16);
        for (int i = 0; i < 3; ++i) // from 0 to 0, partitions of one value
            b.put(0, 24);
        b.put(r.partitions - 1, 6);
        b.put(r.phraseBook, 8);
        for (std::uint32_t p = 0; p < r.partitions; ++p)
        {
            const bool staged = p < r.stagedPartitions;
            b.put(staged ? 7 : 0, 3);
            b.put(staged ? 1 : 0, 1);
            if (staged)
                b.put(31, 5);
        }
        for (std::uint32_t k = 0; k < 8 * r.stagedPartitions; ++k)
            b.put(1, 8);
    }
    b.put(static_cast<std::uint32_t>(shape.mappings - 1), 6);
    for (int i = 0; i < shape.mappings; ++i)
    {
        b.put(0, 16); // type 0: one submap, no coupling, floor 0, residue 0
        b.put(0, 4);
        b.put(0, 24);
    }
    b.put(static_cast<std::uint32_t>(shape.modes - 1), 6);
    for (int i = 0; i < shape.modes; ++i)
    {
        b.put(0, 1); // short blocks, mapping 0
        b.put(0, 32);
        b.put(0, 8);
    }
    b.put(1, 1); // framing
    return vorbisPacket(5, b.bytes);
}

// A silent stream at 44.1 kHz of the given setup header packet: the header
// packets, then `packets` audio packets of one byte, one per page, each a
// short block of silence (128 frames after the first). The granule positions
// are exact, except the last page's when lastGranule is given.
Bytes silentStream(const Bytes& setup, int packets, std::uint32_t serial = 77, std::int64_t lastGranule = -1,
                   int channels = 1)
{
    std::uint32_t sequence = 0;
    Bytes ogg = vorbisHeaders(setup, serial, sequence, channels);
    for (int p = 0; p < packets; ++p)
    {
        const bool last = p == packets - 1;
        // Packet type 0 (audio), mode 0, floor unused.
        append(ogg, oggPage(Bytes{0}, serial, sequence++, last ? 4 : 0,
                            last && lastGranule >= 0 ? lastGranule : std::int64_t{128} * p));
    }
    return ogg;
}

// A silent mono Vorbis stream at 44.1 kHz, built bit by bit: a setup header
// of one floor that every packet leaves unused and one residue that covers
// nothing, with a two-entry codebook for them and, when extraEntries is
// given, a second codebook of that many entries that nothing uses; then
// `packets` audio packets (see silentStream).
Bytes silentVorbis(std::uint32_t extraEntries, int packets, std::uint32_t serial = 77, std::int64_t lastGranule = -1)
{
    VorbisBits setup;
    setup.put(extraEntries > 0 ? 1 : 0, 8);
    putCompleteCodebook(setup, 2);
    if (extraEntries > 0)
        putCompleteCodebook(setup, extraEntries);
    setup.put(0, 6); // one time-domain placeholder
    setup.put(0, 16);
    setup.put(0, 6); // one floor of type 1: no partitions, posts at 0 and 256
    setup.put(1, 16);
    setup.put(0, 5);
    setup.put(0, 2);
    setup.put(8, 4);
    setup.put(0, 6); // one residue of type 0 from 0 to 0, one partition class, no cascade
    setup.put(0, 16);
    for (int i = 0; i < 3; ++i)
        setup.put(0, 24);
    setup.put(0, 6);
    setup.put(0, 8);
    setup.put(0, 4);
    setup.put(0, 6); // one mapping of type 0: one submap, no coupling, floor 0, residue 0
    setup.put(0, 16);
    setup.put(0, 4);
    setup.put(0, 24);
    setup.put(0, 6); // one mode: short blocks, mapping 0
    setup.put(0, 1);
    setup.put(0, 32);
    setup.put(0, 8);
    setup.put(1, 1); // framing
    return silentStream(vorbisPacket(5, setup.bytes), packets, serial, lastGranule);
}

// The stream with a damaged page (its checksum wrong) in front of its third
// page, the setup header's: bytes that the decoder passes over to the next
// intact page.
Bytes withDamagedPageBeforeSetup(const Bytes& ogg)
{
    Bytes damagedPage;
    putId(damagedPage, "OggS");
    damagedPage.resize(27, 0);
    Bytes b = ogg;
    b.insert(b.begin() + static_cast<long>(oggPages(ogg).at(2).offset), damagedPage.begin(), damagedPage.end());
    return b;
}

// The stream with the flags of one of its pages set to headerType (2: the
// beginning of a stream, 4: its end).
Bytes withPageFlags(const Bytes& ogg, std::size_t pageIndex, std::uint8_t headerType)
{
    Bytes b = ogg;
    const OggPage page = oggPages(ogg).at(pageIndex);
    b[page.offset + 5] = headerType;
    fixOggChecksum(b, page);
    return b;
}

// Runs f on a new thread whose stack holds `bytes`, and waits for it.
void runOnStack(std::size_t bytes, std::function<void()> f)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* run) -> void* {
            (*static_cast<std::function<void()>*>(run))();
            return nullptr;
        },
        &f);
    pthread_attr_destroy(&attr);
    if (made == 0)
        pthread_join(thread, nullptr);
}

// "opened N frames", "damaged" or "refused" for an Ogg file opened from memory.
std::string openOutcome(const Bytes& ogg)
{
    const OpenedSource source =
        openAudioSource(std::make_unique<juce::MemoryInputStream>(ogg.data(), ogg.size(), false), "ogg");
    if (source.status == SourceStatus::ok)
        return "opened " + std::to_string(source.reader->lengthInSamples) + " frames";
    return source.status == SourceStatus::damaged ? "damaged" : "refused";
}

// An Ogg Vorbis stream whose setup header holds `books` codebooks of
// 8,388,607 entries each (one code of 22 bits, the rest of 23: a complete
// code), and nothing after them.
Bytes hugeCodebooks(int books)
{
    VorbisBits setup;
    setup.put(static_cast<std::uint32_t>(books - 1), 8);
    for (int b = 0; b < books; ++b)
        putCompleteCodebook(setup, 8388607);
    return vorbisHeaders(setup, 77);
}

// The header packets of the first logical stream of an Ogg file.
std::vector<Bytes> headerPackets(const Bytes& ogg)
{
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(ogg.size()));
    std::memcpy(buffer, ogg.data(), ogg.size());
    ogg_sync_wrote(&sync, static_cast<long>(ogg.size()));
    ogg_stream_state stream;
    bool started = false;
    std::vector<Bytes> packets;
    ogg_page page;
    while (packets.size() < 3 && ogg_sync_pageout(&sync, &page) == 1)
    {
        if (!started)
        {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            started = true;
        }
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (packets.size() < 3 && ogg_stream_packetout(&stream, &packet) == 1)
            packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
    if (started)
        ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return packets;
}

long peakMemoryKb()
{
    struct rusage usage
    {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

VorbisSetupNeeds needsOf(const std::vector<Bytes>& packets)
{
    return vorbisSetupNeeds(packets.at(0).data(), packets.at(0).size(), packets.at(2).data(), packets.at(2).size());
}

// What libvorbis really takes for a setup: it unpacks the three header
// packets and builds the decoding tables (as a link's decoding starts), on
// this thread; the heap it allocates meanwhile and the most it holds at once.
struct DecoderUse
{
    bool built = false;
    long long allocations = 0;
    long long peakBytes = 0;
};

DecoderUse measureDecoder(const std::vector<Bytes>& packets)
{
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    auto packet = [&](int i) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(packets.at(static_cast<std::size_t>(i)).data());
        p.bytes = static_cast<long>(packets.at(static_cast<std::size_t>(i)).size());
        p.b_o_s = i == 0 ? 1 : 0;
        p.packetno = i;
        return p;
    };
    DecoderUse use;
    vorbis_dsp_state dsp{};
    vorbis_block block{};
    ogg_packet id = packet(0), notes = packet(1), setup = packet(2);
    if (vorbis_synthesis_headerin(&info, &comment, &id) == 0 && vorbis_synthesis_headerin(&info, &comment, &notes) == 0)
    {
        ScopedAllocationCounter counter;
        use.built = vorbis_synthesis_headerin(&info, &comment, &setup) == 0 && vorbis_synthesis_init(&dsp, &info) == 0;
        if (use.built)
            vorbis_block_init(&dsp, &block);
        use.allocations = static_cast<long long>(counter.count());
        use.peakBytes = counter.peakBytes();
    }
    if (use.built)
    {
        vorbis_block_clear(&block);
        vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return use;
}

// The three header packets libvorbis's encoder writes for the given
// channels, rate and quality (-0.1 to 1, oggenc's -1 to 10 over ten); none
// when it takes no such stream.
std::vector<Bytes> encoderHeaders(int channels, long rate, float quality)
{
    vorbis_info info;
    vorbis_info_init(&info);
    std::vector<Bytes> packets;
    if (vorbis_encode_init_vbr(&info, channels, rate, quality) == 0)
    {
        vorbis_comment comment;
        vorbis_comment_init(&comment);
        vorbis_dsp_state dsp;
        vorbis_analysis_init(&dsp, &info);
        ogg_packet id, notes, setup;
        vorbis_analysis_headerout(&dsp, &comment, &id, &notes, &setup);
        for (const ogg_packet* p : {&id, &notes, &setup})
            packets.emplace_back(p->packet, p->packet + p->bytes);
        vorbis_dsp_clear(&dsp);
        vorbis_comment_clear(&comment);
    }
    vorbis_info_clear(&info);
    return packets;
}

// A sparse phrase book of partitions^dimensions entries, two in use, and
// residues of that many partitions on it.
SetupShape residuesOn(std::uint32_t type, std::uint32_t dimensions, std::uint32_t partitions, int residues)
{
    std::uint32_t entries = 1;
    for (std::uint32_t d = 0; d < dimensions; ++d)
        entries *= partitions;
    SetupShape shape;
    shape.books.push_back([=](VorbisBits& b) { putSparseCodebook(b, entries, dimensions); });
    shape.residues.assign(static_cast<std::size_t>(residues), ResidueShape{type, partitions, 2, 0});
    return shape;
}

// The outcome of opening an Ogg file through the whole road: "opened N
// frames", "damaged", "no memory" (std::bad_alloc) or "refused".
std::string openOutcomeOrMemory(const Bytes& ogg)
{
    try
    {
        return openOutcome(ogg);
    }
    catch (const std::bad_alloc&)
    {
        return "no memory";
    }
}

// The process's address space now (VmSize), in bytes.
std::int64_t addressSpaceBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;)
        if (word == "VmSize:")
        {
            std::int64_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    return 0;
}

} // namespace

TEST(VorbisDecoding, SetupHeadersThatAskForGigabytesAreDamage)
{
    // 32 codebooks of 8,388,607 entries: the decoder would allocate and fill
    // 8 MB per codebook before it finds anything wrong. Also behind a damaged
    // page, which the decoder passes over.
    TempFolder tmp;
    for (const Bytes& ogg : {hugeCodebooks(32), withDamagedPageBeforeSetup(hugeCodebooks(32))})
    {
        writeBytes(tmp.file("in/codebooks.ogg"), ogg);
        const long before = peakMemoryKb();
        std::string outcome;
        try
        {
            makeWorkingCopy(tmp.path("in/codebooks.ogg"), tmp.path("out/copy.wav"));
        }
        catch (const std::runtime_error& e)
        {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, "Audio file is damaged: " + tmp.path("in/codebooks.ogg"));
        EXPECT_LT(peakMemoryKb() - before, 64 * 1024);
    }

    // One such codebook in a whole setup is beyond the bound already (its
    // decoding tables); in a setup that ends after it, the decoder reads its
    // 8 MB of lengths, then refuses the rest.
    SetupShape shape;
    shape.books.push_back([](VorbisBits& b) { putCompleteCodebook(b, 8388607); });
    EXPECT_GT(needsOf(headerPackets(silentStream(setupPacket(shape), 2))).heapBytes, maxVorbisSetupBytes);
    const auto packets = headerPackets(hugeCodebooks(1));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_GT(needsOf(packets).heapBytes, 8388607);
    EXPECT_LT(needsOf(packets).heapBytes, 8388607 + (1 << 20));
}

TEST(VorbisDecoding, EncodersSetupsStayFarBelowTheBounds)
{
    // libvorbis's encoder at every quality, rate and channel count that
    // oggenc takes: what the scan counts covers what the decoder allocates,
    // and stays far below every bound (the work too: a chain of any number
    // of such links is within what their setup bytes allow).
    int encoded = 0;
    for (const int channels : {1, 2, 3, 6, 8})
        for (const long rate : {8000L, 11025L, 16000L, 22050L, 32000L, 44100L, 48000L, 88200L, 96000L, 192000L})
            for (int q = -1; q <= 10; ++q)
            {
                const auto packets = encoderHeaders(channels, rate, static_cast<float>(q) / 10.0f);
                if (packets.empty())
                    continue;
                ++encoded;
                const std::string what =
                    std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz, q" + std::to_string(q);
                const VorbisSetupNeeds needs = needsOf(packets);
                EXPECT_GT(needs.heapBytes, 0) << what;
                EXPECT_LT(needs.heapBytes, maxVorbisSetupBytes / 16) << what;
                EXPECT_GT(needs.stackBytes, 0) << what;
                EXPECT_LT(needs.stackBytes, maxVorbisSetupStackBytes / 8) << what;
                EXPECT_LT(needs.work, maxVorbisSetupWork / 20) << what;
                EXPECT_LT(2 * needs.work, vorbisSetupWorkPerByte / 2 * static_cast<std::int64_t>(packets[2].size()))
                    << what;
                if (ScopedAllocationCounter::active())
                {
                    const DecoderUse use = measureDecoder(packets);
                    ASSERT_TRUE(use.built) << what;
                    EXPECT_GE(needs.allocations, use.allocations) << what;
                    EXPECT_GE(needs.heapBytes, use.peakBytes) << what;
                }
            }
    // The encoder takes all of them but a few rates at a few qualities.
    EXPECT_GT(encoded, 500);

    for (const int channels : {1, 2, 8})
        for (const double rate : {8000.0, 22050.0, 44100.0, 96000.0})
        {
            const Bytes ogg = encodeWithFramework("ogg", 4096, channels, rate);
            const auto packets = headerPackets(ogg);
            ASSERT_EQ(packets.size(), 3u) << channels << " " << rate;
            EXPECT_LT(needsOf(packets).heapBytes, maxVorbisSetupBytes / 16) << channels << " " << rate;
            juce::MemoryInputStream in(ogg.data(), ogg.size(), false);
            EXPECT_EQ(scanOggPages(in).status, SourceStatus::ok) << channels << " " << rate;
        }
}

TEST(VorbisDecoding, EncodedFilesOpenWithTheirLength)
{
    // oggenc's files at its lowest, middle and highest qualities, mono to
    // six channels, 8 to 192 kHz, open with every frame they hold.
    if (std::system("command -v oggenc > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "oggenc is not installed";
    TempFolder tmp;
    for (const int channels : {1, 2, 6})
        for (const int rate : {8000, 44100, 96000, 192000})
        {
            const int frames = rate / 4 + 123;
            const auto signal = makeSignal(channels, frames, rate);
            writeAudioFile(tmp.file("src.wav"), signal, channels, rate);
            for (const int q : {-1, 4, 10})
            {
                const std::string what =
                    std::to_string(channels) + " " + std::to_string(rate) + " q" + std::to_string(q);
                const std::string out = tmp.path("out.ogg");
                const std::string cmd = "oggenc -Q -q " + std::to_string(q) + " -o '" + out + "' '"
                                        + tmp.path("src.wav") + "' > /dev/null 2>&1";
                ASSERT_EQ(std::system(cmd.c_str()), 0) << what;
                const OpenedSource source = openAudioSource(juce::File(out));
                ASSERT_EQ(source.status, SourceStatus::ok) << what;
                EXPECT_EQ(source.reader->lengthInSamples, frames) << what;
                EXPECT_EQ(source.reader->numChannels, static_cast<unsigned int>(channels)) << what;
            }
        }
}

TEST(VorbisDecoding, TheCountCoversWhatTheDecoderAllocates)
{
    // libvorbis builds a table for every codebook, floor, residue, mapping
    // and mode of a setup, used or not. For setups of every kind the scan's
    // count holds every block it allocates, and the most it holds at once,
    // closely.
    if (!ScopedAllocationCounter::active())
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    auto book = [](std::function<void(VorbisBits&)> f) {
        SetupShape shape;
        shape.books.push_back(std::move(f));
        return shape;
    };
    SetupShape many;
    for (int i = 0; i < 200; ++i)
        many.books.push_back([](VorbisBits& b) { putCompleteCodebook(b, 64, 2, 2); });
    many.residues.assign(63, ResidueShape{2, 8, 2, 8});
    many.floor0s = 62;
    many.mappings = 64;
    many.modes = 64;
    SetupShape staged = residuesOn(1, 3, 20, 40);
    for (auto& r : staged.residues)
        r.stagedPartitions = 20;
    struct Case
    {
        std::string name;
        SetupShape shape;
    };
    const std::vector<Case> cases = {
        {"nothing more", SetupShape{}},
        {"codebook of 87,381 entries", book([](VorbisBits& b) { putCompleteCodebook(b, 87381); })},
        {"sparse codebook of 2^22 entries", book([](VorbisBits& b) { putSparseCodebook(b, 1u << 22, 1, 1000); })},
        {"lookup 1, 65,536 x 64", book([](VorbisBits& b) { putCompleteCodebook(b, 65536, 64, 1); })},
        {"lookup 1, 2 x 65,535", book([](VorbisBits& b) { putCompleteCodebook(b, 2, 65535, 1); })},
        {"lookup 2, 8,192 x 64", book([](VorbisBits& b) { putCompleteCodebook(b, 8192, 64, 2); })},
        {"residue type 0, 64 x 64", residuesOn(0, 2, 64, 1)},
        {"residues type 1, 40 x 20^3, 8 stages", staged},
        {"residue type 2, 30^4", residuesOn(2, 4, 30, 1)},
        {"residues type 2, 63 x 7^5", residuesOn(2, 5, 7, 63)},
        {"residues type 0, 4 x 2^16", residuesOn(0, 16, 2, 4)},
        {"floors, residues, mappings and modes: all of them", many},
    };
    for (const Case& c : cases)
    {
        const auto packets = headerPackets(silentStream(setupPacket(c.shape), 2));
        ASSERT_EQ(packets.size(), 3u) << c.name;
        const VorbisSetupNeeds needs = needsOf(packets);
        const DecoderUse use = measureDecoder(packets);
        ASSERT_TRUE(use.built) << c.name;
        EXPECT_GE(needs.allocations, use.allocations) << c.name;
        EXPECT_LE(needs.allocations, use.allocations + 300) << c.name;
        EXPECT_GE(needs.heapBytes, use.peakBytes) << c.name;
        EXPECT_LE(needs.heapBytes, 2 * use.peakBytes + (512 << 10)) << c.name;
    }
}

TEST(VorbisDecoding, ResidueTablesBeyondTheBoundAreDamage)
{
    // libvorbis builds partitions^dimensions small tables for every residue
    // (about 40 bytes each with the allocator's header), whether a mode uses
    // it or not: a phrase book of 2,085,136 entries (2 in use, 260 KB) made
    // one residue of 38 partitions take 83 MB, and 63 of them 5.2 GB. Each
    // type, dimensions 2 to 5, one heavy residue and many: what stays within
    // the bound opens, the rest is damaged before the decoder allocates any
    // of it.
    constexpr int packets = 50;
    const std::string silence = "opened " + std::to_string(128 * (packets - 1)) + " frames";
    struct Case
    {
        std::uint32_t type, dimensions, partitions;
        int residues;
        std::string outcome;
    };
    const Case cases[] = {
        {0, 2, 64, 63, silence},   // 10 MB
        {1, 3, 64, 1, silence},    // 10 MB
        {2, 4, 30, 1, silence},    // 32 MB
        {2, 3, 64, 63, "damaged"}, // 660 MB
        {0, 4, 38, 1, "damaged"},  // 83 MB
        {1, 4, 22, 63, "damaged"}, // 590 MB
        {2, 5, 18, 1, "damaged"},  // 76 MB
        {0, 5, 10, 63, "damaged"}, // 250 MB
        {1, 4, 35, 1, "damaged"},  // 60 MB, but a tenth of a second or more to build
    };
    for (const Case& c : cases)
    {
        const Bytes ogg =
            silentStream(setupPacket(residuesOn(c.type, c.dimensions, c.partitions, c.residues)), packets);
        const long before = peakMemoryKb();
        EXPECT_EQ(openOutcome(ogg), c.outcome)
            << c.type << " " << c.dimensions << " " << c.partitions << " x" << c.residues;
        EXPECT_LT(peakMemoryKb() - before, 64 * 1024) << c.type << " " << c.dimensions << " " << c.partitions;
    }
}

TEST(VorbisDecoding, ChainsOfHeavySetupsAreBoundedAsAWhole)
{
    // Every link's tables are built twice (counting, then reading): 150
    // links of 29 codebooks of 87,381 entries (100 KB, each link within the
    // bounds then) took 88 s. The work of all links together is bounded by
    // the bytes of their setups: 150 links of setups just within the bounds
    // are damaged, and a chain of links of two such codebooks (a few bytes
    // each, milliseconds to build) opens up to what the bound allows and is
    // damaged beyond it, before the decoder builds anything.
    auto codebooks = [](int count) {
        SetupShape shape;
        for (int i = 0; i < count; ++i)
            shape.books.push_back([](VorbisBits& b) { putCompleteCodebook(b, 87381); });
        return setupPacket(shape);
    };
    const Bytes setup = codebooks(2);
    const VorbisSetupNeeds needs = needsOf(headerPackets(silentStream(setup, 2)));
    ASSERT_LT(needs.heapBytes, maxVorbisSetupBytes);
    std::int64_t allowedLinks = 0;
    while (allowedLinks < 1000
           && 2 * needs.work * (allowedLinks + 1)
                  <= vorbisSetupWorkAllowed((allowedLinks + 1) * static_cast<std::int64_t>(setup.size())))
        ++allowedLinks;
    EXPECT_GT(allowedLinks, 5) << needs.work;
    EXPECT_LT(allowedLinks, 100) << needs.work;
    // Links just within the bounds; and the links of 88 s, whose setup is now
    // beyond what one link may take to build.
    const Bytes heavy = codebooks(8), heaviest = codebooks(29);
    const VorbisSetupNeeds heavyNeeds = needsOf(headerPackets(silentStream(heavy, 2)));
    EXPECT_LT(heavyNeeds.work, maxVorbisSetupWork);
    EXPECT_GT(heavyNeeds.work, maxVorbisSetupWork * 3 / 4);
    EXPECT_LT(needsOf(headerPackets(silentStream(heaviest, 2))).heapBytes, maxVorbisSetupBytes);
    struct Case
    {
        const Bytes& setup;
        std::int64_t links;
    };
    for (const Case& c :
         {Case{setup, allowedLinks}, Case{setup, allowedLinks + 1}, Case{heavy, 150}, Case{heaviest, 150}})
    {
        Bytes chain;
        for (std::int64_t i = 0; i < c.links; ++i)
            append(chain, silentStream(c.setup, 2, static_cast<std::uint32_t>(100 + i)));
        ScopedAllocationCounter counter;
        const std::string outcome = openOutcome(chain);
        if (&c.setup == &setup && c.links == allowedLinks)
            EXPECT_EQ(outcome, "opened " + std::to_string(c.links * 128) + " frames");
        else
        {
            EXPECT_EQ(outcome, "damaged") << c.links;
            // The scan's own buffers only: no link's tables (2.6 MB and more).
            if (ScopedAllocationCounter::active())
                EXPECT_LT(counter.peakBytes(), 1 << 20) << c.links;
        }
    }
}

TEST(VorbisDecoding, StreamsOfMoreChannelsThanAWorkingCopyTakesAreRefusedWithoutDecoding)
{
    // The decoder transforms every channel of every packet: 21 KB of 255
    // channels of silence took a minute to count before the working copy
    // refused their channel count. Such a stream is refused without a
    // decoding step (the stop check, asked at every step while counting, is
    // asked only while the pages are scanned); 64 channels are counted.
    TempFolder tmp;
    constexpr int packets = 2000;
    for (const int channels : {64, 65, 255})
    {
        const Bytes ogg = silentStream(setupPacket(SetupShape{}), packets, 77, -1, channels);
        int stopChecks = 0;
        const OpenedSource source =
            openAudioSource(std::make_unique<juce::MemoryInputStream>(ogg.data(), ogg.size(), false), "ogg", [&] {
                ++stopChecks;
                return false;
            });
        ASSERT_EQ(source.status, SourceStatus::ok) << channels;
        EXPECT_EQ(source.reader->numChannels, static_cast<unsigned int>(channels));
        EXPECT_EQ(source.reader->lengthInSamples, channels <= maxSourceChannels ? 128 * (packets - 1) : 0);
        if (channels > maxSourceChannels)
            EXPECT_LT(stopChecks, 5) << channels;
        else
            EXPECT_GT(stopChecks, packets) << channels;

        writeBytes(tmp.file("in/wide.ogg"), ogg);
        const std::string error = errorOf([&] { makeWorkingCopy(tmp.path("in/wide.ogg"), tmp.path("out/wide.wav")); });
        EXPECT_EQ(error, channels <= maxSourceChannels ? "" : "Unsupported channel count: " + tmp.path("in/wide.ogg"));
    }
}

TEST(VorbisDecoding, AChainOfManyLinksIsReadOneLinkAtATime)
{
    // 500 links of a short stream one after the other (2.5 MB), each with a
    // serial number of its own: opening looks at the stop check before it
    // has read far, and the whole chain decodes, link after link.
    const Bytes link = encodeWithFramework("ogg", 2000, 2, 44100);
    const auto pages = oggPages(link);
    Bytes chain;
    constexpr int links = 500;
    for (std::uint32_t i = 0; i < links; ++i)
    {
        Bytes copy = link;
        for (const auto& page : pages)
        {
            for (std::size_t b = 0; b < 4; ++b)
                copy[page.offset + 14 + b] = static_cast<std::uint8_t>((1000 + i) >> (8 * b));
            fixOggChecksum(copy, page);
        }
        append(chain, copy);
    }

    std::int64_t bytesRead = 0, bytesAtFirstLook = -1;
    OpenedSource stopped = openAudioSource(std::make_unique<CountingStream>(chain, bytesRead), "ogg", [&] {
        if (bytesAtFirstLook < 0)
            bytesAtFirstLook = bytesRead;
        return true;
    });
    EXPECT_EQ(stopped.status, SourceStatus::stopped);
    EXPECT_GE(bytesAtFirstLook, 0);
    EXPECT_LT(bytesAtFirstLook, 256 * 1024);
    EXPECT_LT(bytesRead, 256 * 1024);

    OpenedSource whole =
        openAudioSource(std::make_unique<juce::MemoryInputStream>(chain.data(), chain.size(), false), "ogg");
    ASSERT_EQ(whole.status, SourceStatus::ok);
    // Each link holds 2,000 frames or a little more (a stream of a single
    // audio page keeps some of its last packet's padding).
    const juce::int64 length = whole.reader->lengthInSamples;
    EXPECT_GE(length, links * 2000);
    EXPECT_LT(length, links * (2000 + 2048));
    // The last frames are there; a read behind them starts the decoding again
    // from the start and gives the same audio as before.
    juce::AudioBuffer<float> last(2, 100), early(2, 100), again(2, 100);
    ASSERT_TRUE(whole.reader->read(&early, 0, 100, 3000, true, true));
    ASSERT_TRUE(whole.reader->read(&last, 0, 100, length - 100, true, true));
    EXPECT_FALSE(whole.reader->read(&last, 0, 100, length - 50, true, true));
    ASSERT_TRUE(whole.reader->read(&again, 0, 100, 3000, true, true));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(early.getSample(c, i), again.getSample(c, i));
}

TEST(VorbisDecodingDeathTest, CodebooksThatWouldOverflowTheDecodingThreadsStackAreDamage)
{
    // While it builds a codebook's decoding tables the decoder reserves 12
    // bytes of stack per entry in use: one unused codebook of 2^20 entries
    // (a 20-bit code, a few bytes of setup and 27 MB of tables, within the
    // memory bound) took 12 MiB and ended the process on a thread of 8 MiB.
    // Each file opens on a thread of 2 MiB, the least a thread gets by
    // default (where the stack limit is unlimited), in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int packets = 200;
    const std::string silence = "opened " + std::to_string(128 * (packets - 1)) + " frames";
    const auto largest = static_cast<std::uint32_t>(maxVorbisSetupStackBytes / 12);
    // The decoder reads the setup header whatever stands between it and the
    // identification header: a damaged page, or a beginning or an end of the
    // stream flagged on a header page.
    enum class Shape
    {
        plain,
        damagedPageBeforeSetup,
        endFlaggedOnIdentification,
        endFlaggedOnComment,
        beginningFlaggedOnComment
    };
    struct Case
    {
        std::uint32_t entries;
        Shape shape;
        std::string outcome;
    };
    const Case cases[] = {
        {0, Shape::plain, silence},
        {6561, Shape::plain, silence}, // the encoders' largest codebook
        {65536, Shape::plain, silence},
        {largest, Shape::plain, silence},
        {largest + 1, Shape::plain, "damaged"},
        {1u << 19, Shape::plain, "damaged"},
        {1u << 20, Shape::plain, "damaged"},
        {65536, Shape::damagedPageBeforeSetup, silence},
        {1u << 20, Shape::damagedPageBeforeSetup, "damaged"},
        {1u << 20, Shape::endFlaggedOnIdentification, "damaged"},
        {1u << 20, Shape::endFlaggedOnComment, "damaged"},
        {1u << 20, Shape::beginningFlaggedOnComment, "damaged"},
    };
    for (const auto& c : cases)
    {
        const Bytes plain = silentVorbis(c.entries, packets);
        const Bytes ogg = c.shape == Shape::damagedPageBeforeSetup       ? withDamagedPageBeforeSetup(plain)
                          : c.shape == Shape::endFlaggedOnIdentification ? withPageFlags(plain, 0, 2 | 4)
                          : c.shape == Shape::endFlaggedOnComment        ? withPageFlags(plain, 1, 4)
                          : c.shape == Shape::beginningFlaggedOnComment  ? withPageFlags(plain, 1, 2)
                                                                         : plain;
        EXPECT_EXIT(
            {
                std::string outcome;
                runOnStack(std::size_t{2} << 20, [&] { outcome = openOutcome(ogg); });
                std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
                std::fflush(stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "outcome: " + c.outcome)
            << c.entries << " " << static_cast<int>(c.shape);
    }
}

TEST(VorbisDecodingDeathTest, TablesBeyondTheProcessesMemoryAreRefusedBeforeTheDecoderBuildsThem)
{
    // libvorbis uses what it allocates without a check: under an address
    // space limit (ulimit -v) that leaves less room than a link's residue
    // tables, its allocation failed and it wrote through the null pointer
    // (SIGSEGV while the file was first decoded). Under a limit 24 MB above
    // what the process has, in a process of its own: residue tables of 32 MB,
    // within the bound, are refused for want of memory; 24 residues of 83 MB
    // each (2 GB) are damaged; small ones open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int packets = 50;
    struct Case
    {
        SetupShape shape;
        std::string outcome;
    };
    const Case cases[] = {
        {residuesOn(2, 4, 30, 1), "no memory"},
        {residuesOn(0, 4, 38, 24), "damaged"},
        {residuesOn(1, 2, 64, 1), "opened " + std::to_string(128 * (packets - 1)) + " frames"},
    };
    for (const Case& c : cases)
    {
        const Bytes ogg = silentStream(setupPacket(c.shape), packets);
        EXPECT_EXIT(
            {
                struct rlimit limit
                {};
                ::getrlimit(RLIMIT_AS, &limit);
                limit.rlim_cur = static_cast<rlim_t>(addressSpaceBytes() + (std::int64_t{24} << 20));
                ::setrlimit(RLIMIT_AS, &limit);
                const std::string outcome = openOutcomeOrMemory(ogg);
                std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
                std::fflush(stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "outcome: " + c.outcome)
            << c.outcome;
    }
}

TEST(VorbisDecoding, ClaimedLengthsAddUpToTheLargest64BitValueAtMost)
{
    // Chained links whose last granule positions add up beyond 2^63 - 1: the
    // claim stops at that value, and the file decodes to what its packets hold.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t second : {most, std::int64_t{128 * 49}})
    {
        Bytes chain = silentVorbis(0, 50, 77, most);
        append(chain, silentVorbis(0, 50, 78, second));
        juce::MemoryInputStream in(chain.data(), chain.size(), false);
        const OggScan scan = scanOggPages(in);
        EXPECT_EQ(scan.status, SourceStatus::ok) << second;
        EXPECT_EQ(scan.framesClaimed, most) << second;
        const OpenedSource source =
            openAudioSource(std::make_unique<juce::MemoryInputStream>(chain.data(), chain.size(), false), "ogg");
        ASSERT_EQ(source.status, SourceStatus::ok) << second;
        EXPECT_EQ(source.reader->lengthInSamples, 2 * 128 * 49) << second;
        EXPECT_EQ(source.framesDeclared, most) << second;
    }
}
