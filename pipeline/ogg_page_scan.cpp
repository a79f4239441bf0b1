#include "pipeline/ogg_page_scan.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace nelvaro {

namespace {

// Vorbis streams whose header packets are being read at one time; a chained
// or multiplexed file has one or two.
constexpr std::size_t maxStreamsBegun = 64;

constexpr int scanChunk = 65536;

// What the decoder reserves on the stack per codebook entry in use while it
// builds the decoding tables: a pointer to the entry's code and its index.
constexpr std::int64_t stackBytesPerEntry = sizeof(void*) + sizeof(int);

// Reads a Vorbis packet's bits, least significant first.
class PacketBits
{
public:
    PacketBits(const unsigned char* data_, std::size_t bytes_) : data(data_), bits(bytes_ * 8) {}

    // n bits (at most 32); 0 once the packet is exhausted.
    std::uint32_t read(int n)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i, ++at)
        {
            if (at >= bits)
            {
                exhausted = true;
                return 0;
            }
            value |= static_cast<std::uint32_t>((data[at >> 3] >> (at & 7)) & 1u) << i;
        }
        return value;
    }
    bool skip(std::uint64_t n)
    {
        if (n > bits - std::min(at, bits))
            return false;
        at += n;
        return true;
    }
    std::uint64_t left() const { return bits - std::min(at, bits); }
    bool failed() const { return exhausted; }

private:
    const unsigned char* data;
    std::uint64_t bits;
    std::uint64_t at = 0;
    bool exhausted = false;
};

int bitsOf(std::uint64_t v)
{
    int n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

// The greatest v with v^dimensions <= entries (the value count of a lookup
// of type 1).
std::int64_t lookup1Values(std::int64_t entries, std::int64_t dimensions)
{
    if (entries < 1 || dimensions < 1)
        return 0;
    auto fits = [&](std::int64_t v) {
        std::int64_t power = 1;
        for (std::int64_t i = 0; i < dimensions; ++i)
        {
            if (power > entries / v)
                return false;
            power *= v;
        }
        return true;
    };
    std::int64_t lo = 1, hi = entries; // lo fits
    while (lo < hi)
    {
        const std::int64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

struct VorbisStream
{
    std::unique_ptr<ogg_stream_state> state; // while its header packets are read
    int headers = 0;
    std::int64_t lastGranule = -1;
};

} // namespace

VorbisSetupNeeds vorbisSetupNeeds(const unsigned char* packet, std::size_t bytes)
{
    VorbisSetupNeeds needs;
    if (bytes < 7 || packet[0] != 5 || std::memcmp(packet + 1, "vorbis", 6) != 0)
        return needs;
    PacketBits b(packet + 7, bytes - 7);
    const int books = static_cast<int>(b.read(8)) + 1;
    std::int64_t& total = needs.heapBytes;
    for (int book = 0; book < books && total <= maxVorbisSetupBytes && needs.stackBytes <= maxVorbisSetupStackBytes;
         ++book)
    {
        if (b.read(24) != 0x564342)
            break;
        const std::int64_t dimensions = b.read(16), entries = b.read(24);
        if (b.failed()
            || bitsOf(static_cast<std::uint64_t>(dimensions)) + bitsOf(static_cast<std::uint64_t>(entries)) > 24)
            break;
        // The length list, then per entry in use its code, its place in the
        // sorted decode tables and their temporaries.
        total += entries;
        std::int64_t used = entries;
        if (b.read(1) == 0)
        {
            const bool sparse = b.read(1) != 0;
            if (b.failed() || b.left() < static_cast<std::uint64_t>(entries) * (sparse ? 1u : 5u))
                break;
            used = 0;
            for (std::int64_t e = 0; e < entries; ++e)
                if (!sparse || b.read(1) != 0)
                {
                    b.read(5);
                    ++used;
                }
        }
        else
        {
            std::int64_t length = b.read(5) + 1;
            for (std::int64_t e = 0; e < entries && !b.failed(); ++length)
            {
                const std::int64_t run = b.read(bitsOf(static_cast<std::uint64_t>(entries - e)));
                if (length > 32 || run > entries - e || (run > 0 && ((run - 1) >> (length - 1)) > 1))
                    return needs;
                e += run;
            }
        }
        total += used * 25;
        // While it builds one codebook's decoding tables the decoder sorts
        // pointers to its codes and keeps their places, both on the stack.
        needs.stackBytes = std::max<std::int64_t>(needs.stackBytes, used * stackBytesPerEntry);
        const std::uint32_t lookup = b.read(4);
        if (lookup == 1 || lookup == 2)
        {
            b.read(32);
            b.read(32);
            const std::uint32_t valueBits = b.read(4) + 1;
            b.read(1);
            const std::int64_t values = lookup == 1 ? lookup1Values(entries, dimensions) : entries * dimensions;
            // The quantised values, and the unpacked vectors of the entries in use.
            total += values * 8 + used * dimensions * 4;
            if (!b.skip(static_cast<std::uint64_t>(values) * valueBits))
                break;
        }
        else if (lookup != 0 || b.failed())
            break;
    }
    return needs;
}

OggScan scanOggPages(juce::InputStream& in, const StopCheck& stop)
{
    OggScan scan;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    std::map<int, VorbisStream> streams;
    std::size_t begun = 0;
    auto finish = [&](VorbisStream& s) {
        if (s.state != nullptr)
        {
            ogg_stream_clear(s.state.get());
            s.state.reset();
            --begun;
        }
        if (s.lastGranule >= 0)
        {
            // Granule positions of up to 2^63 - 1: the sum stops at the largest value.
            const std::int64_t sum = std::max<std::int64_t>(scan.framesClaimed, 0);
            scan.framesClaimed = s.lastGranule > std::numeric_limits<std::int64_t>::max() - sum
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : sum + s.lastGranule;
        }
    };
    auto result = [&](SourceStatus status) {
        for (auto& [serial, s] : streams)
            finish(s);
        ogg_sync_clear(&sync);
        scan.status = status;
        if (status != SourceStatus::ok)
            scan.framesClaimed = -1;
        return scan;
    };

    in.setPosition(0);
    for (;;)
    {
        if (stop && stop())
            return result(SourceStatus::stopped);
        char* buffer = ogg_sync_buffer(&sync, scanChunk);
        const int got = buffer != nullptr ? in.read(buffer, scanChunk) : 0;
        if (got <= 0)
            break;
        ogg_sync_wrote(&sync, got);
        ogg_page page;
        // Bytes that are no intact page (-1) are passed over, as the decoder
        // passes over them: every page after them is looked at too.
        for (int out; (out = ogg_sync_pageout(&sync, &page)) != 0;)
        {
            if (out < 0)
                continue;
            const int serial = ogg_page_serialno(&page);
            auto found = streams.find(serial);
            // While a stream's header packets are read, every page of its
            // serial number brings them, whatever its flags say: the decoder
            // takes them so.
            const bool readingHeaders = found != streams.end() && found->second.state != nullptr;
            if (ogg_page_bos(&page) != 0 && !readingHeaders)
            {
                // A new stream: Vorbis when its first packet is the
                // identification header (a first page holds only that packet).
                if (found != streams.end())
                {
                    finish(found->second);
                    streams.erase(found);
                    found = streams.end();
                }
                if (page.body_len < 7 || std::memcmp(page.body, "\x01vorbis", 7) != 0)
                    continue;
                if (begun >= maxStreamsBegun)
                    return result(SourceStatus::damaged);
                VorbisStream s;
                s.state = std::make_unique<ogg_stream_state>();
                ogg_stream_init(s.state.get(), serial);
                ++begun;
                found = streams.emplace(serial, std::move(s)).first;
            }
            if (found == streams.end())
                continue;
            VorbisStream& s = found->second;
            if (s.state != nullptr)
            {
                ogg_stream_pagein(s.state.get(), &page);
                ogg_packet packet;
                while (s.state != nullptr && ogg_stream_packetout(s.state.get(), &packet) == 1)
                {
                    if (++s.headers == 3)
                    {
                        const VorbisSetupNeeds needs =
                            vorbisSetupNeeds(packet.packet, static_cast<std::size_t>(packet.bytes));
                        if (needs.heapBytes > maxVorbisSetupBytes || needs.stackBytes > maxVorbisSetupStackBytes)
                            return result(SourceStatus::damaged);
                        ogg_stream_clear(s.state.get());
                        s.state.reset();
                        --begun;
                    }
                }
            }
            const std::int64_t granule = ogg_page_granulepos(&page);
            if (granule >= 0 && s.headers >= 3)
                s.lastGranule = granule;
            if (ogg_page_eos(&page) != 0 && s.state == nullptr)
            {
                finish(s);
                streams.erase(found);
            }
        }
    }
    return result(SourceStatus::ok);
}

} // namespace nelvaro
