// Ogg Vorbis files that ask the decoder for too much: setup headers whose
// codebooks would take gigabytes or more stack than a thread has, chains of
// many links, which the decoder would walk on opening without a look at the
// stop check, and lengths claimed beyond 64 bits.
#include "audio_fixtures.h"
#include "pipeline/audio_source.h"
#include "pipeline/ogg_page_scan.h"
#include "pipeline/working_copy.h"
#include "pipeline_test_util.h"

#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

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
    Bytes bytes;

private:
    int used = 0;
};

Bytes vorbisPacket(int type, const Bytes& body)
{
    Bytes p(7 + body.size());
    p[0] = static_cast<std::uint8_t>(type);
    std::memcpy(&p[1], "vorbis", 6);
    std::copy(body.begin(), body.end(), p.begin() + 7);
    return p;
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

// A codebook of `entries` (at least 2) one-dimensional entries without a
// lookup table, every entry in use: a complete code of l and l + 1 bits
// (2^l <= entries < 2^(l+1)), its lengths given in order.
void putCompleteCodebook(VorbisBits& b, std::uint32_t entries)
{
    int l = 0;
    while ((2u << l) <= entries)
        ++l;
    const std::uint32_t shorter = (2u << l) - entries; // the codes of l bits
    b.put(0x564342, 24);
    b.put(1, 16); // dimensions
    b.put(entries, 24);
    b.put(1, 1); // ordered lengths, starting at l
    b.put(static_cast<std::uint32_t>(l - 1), 5);
    b.put(shorter, bitsOf(entries));
    if (shorter < entries)
        b.put(entries - shorter, bitsOf(entries - shorter));
    b.put(0, 4); // no lookup
}

// A silent mono Vorbis stream at 44.1 kHz, built bit by bit: a setup header
// of one floor that every packet leaves unused and one residue that covers
// nothing, with a two-entry codebook for them and, when extraEntries is
// given, a second codebook of that many entries that nothing uses; then
// `packets` audio packets of one byte, one per page, each a short block of
// silence (128 frames after the first). The granule positions are exact,
// except the last page's when lastGranule is given.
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
    Bytes ogg = vorbisHeaders(setup, serial);
    for (int p = 0; p < packets; ++p)
    {
        const bool last = p == packets - 1;
        // Packet type 0 (audio), mode 0, floor unused.
        append(ogg, oggPage(Bytes{0}, serial, static_cast<std::uint32_t>(3 + p), last ? 4 : 0,
                            last && lastGranule >= 0 ? lastGranule : std::int64_t{128} * p));
    }
    return ogg;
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

    // One such codebook is beyond the bound already.
    const auto packets = headerPackets(hugeCodebooks(1));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_GT(vorbisSetupNeeds(packets[2].data(), packets[2].size()).heapBytes, maxVorbisSetupBytes);
}

TEST(VorbisDecoding, EncodersSetupsStayFarBelowTheBound)
{
    for (const int channels : {1, 2, 8})
        for (const double rate : {8000.0, 22050.0, 44100.0, 96000.0})
        {
            const Bytes ogg = encodeWithFramework("ogg", 4096, channels, rate);
            const auto packets = headerPackets(ogg);
            ASSERT_EQ(packets.size(), 3u) << channels << " " << rate;
            const VorbisSetupNeeds needs = vorbisSetupNeeds(packets[2].data(), packets[2].size());
            EXPECT_GT(needs.heapBytes, 0) << channels << " " << rate;
            EXPECT_LT(needs.heapBytes, maxVorbisSetupBytes / 16) << channels << " " << rate;
            EXPECT_GT(needs.stackBytes, 0) << channels << " " << rate;
            EXPECT_LT(needs.stackBytes, maxVorbisSetupStackBytes / 8) << channels << " " << rate;
            juce::MemoryInputStream in(ogg.data(), ogg.size(), false);
            EXPECT_EQ(scanOggPages(in).status, SourceStatus::ok) << channels << " " << rate;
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
