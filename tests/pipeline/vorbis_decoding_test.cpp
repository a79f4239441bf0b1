// Ogg Vorbis files that ask the decoder for too much: setup headers whose
// codebooks would take gigabytes, and chains of many links, which the
// decoder would walk on opening without a look at the stop check.
#include "audio_fixtures.h"
#include "pipeline/audio_source.h"
#include "pipeline/ogg_page_scan.h"
#include "pipeline/working_copy.h"
#include "pipeline_test_util.h"

#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <sys/resource.h>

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

// An Ogg Vorbis stream whose setup header holds `books` codebooks of
// 8,388,607 entries each (one code of 22 bits, the rest of 23: a complete
// code), and nothing after them.
Bytes hugeCodebooks(int books)
{
    Bytes id;
    putLe(id, 0, 4); // version
    id.push_back(1); // channels
    putLe(id, 44100, 4);
    for (int i = 0; i < 3; ++i)
        putLe(id, 0, 4); // bit rates
    id.push_back(0xB8); // block sizes 256 and 2048
    id.push_back(1);
    Bytes comment;
    putLe(comment, 0, 8); // no vendor, no comments
    comment.push_back(1);
    VorbisBits setup;
    setup.put(static_cast<std::uint32_t>(books - 1), 8);
    for (int b = 0; b < books; ++b)
    {
        setup.put(0x564342, 24);
        setup.put(1, 16);       // dimensions
        setup.put(8388607, 24); // entries
        setup.put(1, 1);        // ordered lengths, starting at 22
        setup.put(21, 5);
        setup.put(1, 23);       // one code of 22 bits
        setup.put(8388606, 23); // the rest of 23 bits
        setup.put(0, 4);        // no lookup
    }
    Bytes ogg = oggPage(vorbisPacket(1, id), 77, 0, 2, 0);
    append(ogg, oggPage(vorbisPacket(3, comment), 77, 1, 0, 0));
    append(ogg, oggPage(vorbisPacket(5, setup.bytes), 77, 2, 0, 0));
    return ogg;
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
    // 8 MB per codebook before it finds anything wrong.
    TempFolder tmp;
    writeBytes(tmp.file("in/codebooks.ogg"), hugeCodebooks(32));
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

    // One such codebook is beyond the bound already.
    const auto packets = headerPackets(hugeCodebooks(1));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_GT(vorbisSetupBytes(packets[2].data(), packets[2].size()), maxVorbisSetupBytes);
}

TEST(VorbisDecoding, EncodersSetupsStayFarBelowTheBound)
{
    for (const int channels : {1, 2, 8})
        for (const double rate : {8000.0, 22050.0, 44100.0, 96000.0})
        {
            const Bytes ogg = encodeWithFramework("ogg", 4096, channels, rate);
            const auto packets = headerPackets(ogg);
            ASSERT_EQ(packets.size(), 3u) << channels << " " << rate;
            const std::int64_t bytes = vorbisSetupBytes(packets[2].data(), packets[2].size());
            EXPECT_GT(bytes, 0) << channels << " " << rate;
            EXPECT_LT(bytes, maxVorbisSetupBytes / 16) << channels << " " << rate;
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
