#include "pipeline/decoding/ogg_page_scan.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace nelvaro {

namespace {

// Vorbis streams whose header packets are being read at one time; a chained
// or multiplexed file has one or two.
constexpr std::size_t maxStreamsBegun = 64;

constexpr int scanChunk = 65536;

// What the decoder reserves on the stack per codebook entry in use while it
// builds the decoding tables: a pointer to the entry's code and its index.
constexpr std::int64_t stackBytesPerEntry = sizeof(void*) + sizeof(int);

// The sizes of libvorbis 1.3's structures (x86_64) that a setup sizes.
namespace lib {
constexpr std::int64_t staticCodebook = 72, codebook = 96, floor0 = 112, floor1 = 1120, residue = 2848, mapping = 3208,
                       mode = 16, floor0Look = 48, floor1Look = 1328, residueLook = 80, privateState = 232,
                       mdctLookup = 32;
} // namespace lib

// The steps that the decoder's work takes: an allocation and its freeing,
// every byte allocated (the kernel maps and clears the pages as the decoder
// fills them), and the loops over the entries, values and tables. Weighed so
// that a step takes well under a nanosecond on the decoder's tables of every
// kind, from the encoders' setups to forged ones of gigabytes (0.1 to 0.6 ns
// on the 8-core Xeon the bounds were set on; the VorbisSetup benchmarks in
// bench/hostile_files_bench.cpp measure it).
namespace steps {
constexpr std::int64_t allocation = 80, byte = 1;
constexpr std::int64_t entry = 12;           // every entry: its length read, counted, looked at four times
constexpr std::int64_t entryInUse = 60;      // one in use: its code made, reversed, placed and indexed ...
constexpr std::int64_t entryInUseLog = 6;    // ... sorted (per comparison)
constexpr std::int64_t codeBit = 3;          // ... its code made bit by bit (per bit of its length)
constexpr std::int64_t value = 6;            // a quantised value read
constexpr std::int64_t vectorValue = 12;     // a value of a vector unpacked (a division and a remainder)
constexpr std::int64_t dimension = 6;        // a dimension looked at while the value count is found
constexpr std::int64_t partitionValue = 10;  // a value of a residue's decoding table (a division)
constexpr std::int64_t floor1 = 30'000;      // a floor of type 1: its posts sorted, their neighbours found
constexpr std::int64_t floor0Position = 100; // a floor of type 0: a bark position per half block, per block size
constexpr std::int64_t mdctPosition = 60;    // a transform's tables per position
} // namespace steps

// Counts what the decoder takes: blocks held at once, blocks, steps.
class DecoderCount
{
public:
    // A block of n bytes from glibc's allocator: n and an 8-byte header
    // rounded up to 16, at least 32; from 128 KiB on it may be mapped on its
    // own, in whole pages with a 16-byte header.
    static std::int64_t block(std::int64_t n)
    {
        if (n >= (std::int64_t{128} << 10))
            return (n + 16 + 4095) / 4096 * 4096;
        return std::max<std::int64_t>(32, (n + 8 + 15) / 16 * 16);
    }

    void allocate(std::int64_t n, std::int64_t count = 1)
    {
        held += block(n) * count;
        allocations += count;
        work += (steps::allocation + block(n) * steps::byte) * count;
    }
    // Allocated and freed again while something else is held.
    void allocateBriefly(std::int64_t n)
    {
        brief = std::max(brief, block(n));
        ++allocations;
        work += steps::allocation + block(n) * steps::byte;
    }
    void temporary(std::int64_t bytes) { brief = std::max(brief, bytes); }

    std::int64_t held = 0;
    std::int64_t brief = 0; // the largest of the blocks held only for a while
    std::int64_t allocations = 0;
    std::int64_t work = 0;
};

// Reads a Vorbis packet's bits, least significant first, as the decoder does:
// a read past the end fails, and every read after it.
class PacketBits
{
public:
    PacketBits(const unsigned char* data_, std::size_t bytes_) : data(data_), bits(bytes_ * 8) {}

    // n bits (at most 32); 0 once the packet is exhausted.
    std::uint32_t read(int n)
    {
        if (exhausted || (n > 0 && static_cast<std::uint64_t>(n) > bits - at))
        {
            exhausted = true;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i, ++at)
            value |= static_cast<std::uint32_t>((data[at >> 3] >> (at & 7)) & 1u) << i;
        return value;
    }
    bool skip(std::uint64_t n)
    {
        if (exhausted || n > bits - at)
        {
            exhausted = true;
            return false;
        }
        at += n;
        return true;
    }
    std::uint64_t left() const { return exhausted ? 0 : bits - at; }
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
    // Every power of 2 or more exceeds the 24-bit entry count within 24 steps.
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

// The identification header's figures that size the decoder's buffers.
struct Identification
{
    std::int64_t channels = 1;
    std::int64_t shortBlock = 64;
    std::int64_t longBlock = 8192;
};

Identification readIdentification(const unsigned char* packet, std::size_t bytes)
{
    Identification id;
    // Type, "vorbis", version (32 bits), channels (8), rate, three bit rates, block sizes (4 + 4 bits).
    if (bytes >= 29 && packet[0] == 1 && std::memcmp(packet + 1, "vorbis", 6) == 0)
    {
        id.channels = std::max(1, static_cast<int>(packet[11]));
        id.shortBlock = std::int64_t{1} << (packet[28] & 15);
        id.longBlock = std::int64_t{1} << (packet[28] >> 4);
    }
    // The decoder refuses other block sizes; counted at the largest.
    if (id.shortBlock < 64 || id.shortBlock > 8192 || id.longBlock < id.shortBlock || id.longBlock > 8192)
    {
        id.shortBlock = 8192;
        id.longBlock = 8192;
    }
    return id;
}

struct VorbisStream
{
    std::unique_ptr<ogg_stream_state> state; // while its header packets are read
    std::vector<unsigned char> identification;
    int headers = 0;
    std::int64_t lastGranule = -1;
};

// The setup walked as the decoder unpacks it, and what it takes.
class SetupWalk
{
public:
    SetupWalk(const Identification& id_, const unsigned char* packet, std::size_t bytes) : id(id_), b(packet, bytes) {}

    VorbisSetupNeeds run()
    {
        // The decoder builds the tables only for a setup that it unpacked
        // whole; otherwise it frees what it unpacked.
        const bool whole = unpackCodebooks() && unpackTimes() && unpackFloors() && unpackResidues() && unpackMappings()
                           && unpackModes() && b.read(1) == 1 && !b.failed();
        if (whole)
            build();
        VorbisSetupNeeds needs;
        needs.heapBytes = unpacked.held + built.held + std::max(unpacked.brief, built.brief);
        needs.allocations = unpacked.allocations + built.allocations;
        needs.work = unpacked.work + built.work;
        needs.stackBytes = stack;
        return needs;
    }

private:
    struct Codebook
    {
        std::int64_t entries = 0;
        std::int64_t dimensions = 0;
        std::uint32_t lookup = 0;
        std::int64_t used = 0;
        int longest = 0; // the longest code
    };
    struct Residue
    {
        std::int64_t partitions = 0;
        std::int64_t values = 0; // partitions ^ the phrase book's dimensions
        std::int64_t dimensions = 0;
        std::vector<int> stages; // per partition with any
    };

    bool unpackCodebooks()
    {
        const int count = static_cast<int>(b.read(8)) + 1;
        for (int i = 0; i < count; ++i)
            if (!unpackCodebook())
                return false;
        return !b.failed();
    }

    bool unpackCodebook()
    {
        Codebook book;
        unpacked.allocate(lib::staticCodebook);
        if (b.read(24) != 0x564342)
            return false;
        book.dimensions = b.read(16);
        book.entries = b.read(24);
        if (b.failed()
            || bitsOf(static_cast<std::uint64_t>(book.dimensions)) + bitsOf(static_cast<std::uint64_t>(book.entries))
                   > 24)
            return false;
        const std::int64_t entries = book.entries;
        if (b.read(1) == 0)
        {
            // Unordered lengths, each 5 bits; with a flag bit for each entry
            // when some are unused. The decoder checks the packet holds them.
            const bool sparse = b.read(1) != 0;
            if (b.failed() || b.left() < static_cast<std::uint64_t>(entries) * (sparse ? 1u : 5u))
                return false;
            unpacked.allocate(entries);
            for (std::int64_t e = 0; e < entries; ++e)
                if (!sparse || b.read(1) != 0)
                {
                    book.longest = std::max(book.longest, static_cast<int>(b.read(5)) + 1);
                    ++book.used;
                }
            if (b.failed())
                return false;
        }
        else
        {
            // Runs of entries of one length after the other, every entry in use.
            int length = static_cast<int>(b.read(5)) + 1;
            if (b.failed())
                return false;
            unpacked.allocate(entries);
            for (std::int64_t e = 0; e < entries; ++length)
            {
                const std::int64_t run = b.read(bitsOf(static_cast<std::uint64_t>(entries - e)));
                if (b.failed() || length > 32 || run > entries - e || (run > 0 && ((run - 1) >> (length - 1)) > 1))
                    return false;
                if (run > 0)
                    book.longest = length;
                e += run;
            }
            book.used = entries;
        }
        unpacked.work += entries * steps::entry;
        book.lookup = b.read(4);
        if (book.lookup == 1 || book.lookup == 2)
        {
            b.read(32);
            b.read(32);
            const std::uint32_t valueBits = b.read(4) + 1;
            b.read(1);
            std::int64_t values = entries * book.dimensions;
            if (book.lookup == 1)
            {
                values = lookup1Values(entries, book.dimensions);
                unpacked.work += book.dimensions * steps::dimension;
            }
            if (b.failed() || !b.skip(static_cast<std::uint64_t>(values) * valueBits))
                return false;
            unpacked.allocate(values * 8);
            unpacked.work += values * steps::value;
        }
        else if (book.lookup != 0 || b.failed())
            return false;
        books.push_back(book);
        return true;
    }

    bool unpackTimes()
    {
        const int count = static_cast<int>(b.read(6)) + 1;
        for (int i = 0; i < count; ++i)
            if (b.read(16) != 0)
                return false;
        return !b.failed();
    }

    bool validBook(std::int64_t book) const { return book >= 0 && book < static_cast<std::int64_t>(books.size()); }

    bool unpackFloors()
    {
        floors = static_cast<int>(b.read(6)) + 1;
        for (int i = 0; i < floors && !b.failed(); ++i)
        {
            const std::uint32_t type = b.read(16);
            if (type == 0)
            {
                unpacked.allocate(lib::floor0);
                const std::uint32_t order = b.read(8), rate = b.read(16), barkmap = b.read(16);
                b.read(6);
                b.read(8);
                const int count = static_cast<int>(b.read(4)) + 1;
                if (b.failed() || order < 1 || rate < 1 || barkmap < 1)
                    return false;
                for (int k = 0; k < count; ++k)
                {
                    const std::int64_t book = b.read(8);
                    if (b.failed() || !validBook(book) || books[book].lookup == 0 || books[book].dimensions < 1)
                        return false;
                    largestFloor0Vector = std::max(largestFloor0Vector, books[book].dimensions);
                }
                ++floor0s;
            }
            else if (type == 1)
            {
                unpacked.allocate(lib::floor1);
                if (!unpackFloor1())
                    return false;
                ++floor1s;
            }
            else
                return false;
        }
        return !b.failed();
    }

    bool unpackFloor1()
    {
        const int partitions = static_cast<int>(b.read(5));
        int partitionClass[32] = {};
        int classes = 0;
        for (int j = 0; j < partitions; ++j)
        {
            partitionClass[j] = static_cast<int>(b.read(4));
            classes = std::max(classes, partitionClass[j] + 1);
        }
        int classDimensions[16] = {};
        for (int j = 0; j < classes; ++j)
        {
            classDimensions[j] = static_cast<int>(b.read(3)) + 1;
            const int subclasses = static_cast<int>(b.read(2));
            if (subclasses != 0 && !validBook(b.read(8)))
                return false;
            for (int k = 0; k < (1 << subclasses); ++k)
                if (b.read(8) > books.size())
                    return false;
        }
        b.read(2);
        const int rangeBits = static_cast<int>(b.read(4));
        std::vector<std::uint32_t> posts{0, 1u << rangeBits};
        for (int j = 0; j < partitions; ++j)
        {
            if (posts.size() - 2 + classDimensions[partitionClass[j]] > 63)
                return false;
            for (int k = 0; k < classDimensions[partitionClass[j]]; ++k)
                posts.push_back(b.read(rangeBits));
        }
        // Posts at one place are refused.
        std::sort(posts.begin(), posts.end());
        return !b.failed() && std::adjacent_find(posts.begin(), posts.end()) == posts.end();
    }

    bool unpackResidues()
    {
        const int count = static_cast<int>(b.read(6)) + 1;
        for (int i = 0; i < count && !b.failed(); ++i)
        {
            if (b.read(16) > 2)
                return false;
            unpacked.allocate(lib::residue);
            Residue r;
            b.read(24);
            b.read(24);
            b.read(24);
            r.partitions = b.read(6) + 1;
            const std::int64_t phraseBook = b.read(8);
            if (b.failed())
                return false;
            std::int64_t stageBooks = 0;
            for (std::int64_t j = 0; j < r.partitions; ++j)
            {
                std::uint32_t cascade = b.read(3);
                if (b.read(1) != 0)
                    cascade |= b.read(5) << 3;
                if (cascade != 0)
                    r.stages.push_back(bitsOf(cascade));
                for (; cascade != 0; cascade &= cascade - 1)
                    ++stageBooks;
            }
            for (std::int64_t j = 0; j < stageBooks; ++j)
            {
                const std::int64_t book = b.read(8);
                if (b.failed() || !validBook(book) || books[book].lookup == 0)
                    return false;
            }
            if (b.failed() || !validBook(phraseBook))
                return false;
            // The decoder refuses a phrase book of fewer entries than
            // partitions ^ its dimensions.
            r.dimensions = books[phraseBook].dimensions;
            if (r.dimensions < 1)
                return false;
            r.values = 1;
            for (std::int64_t d = 0; d < r.dimensions && r.partitions > 1; ++d)
            {
                r.values *= r.partitions;
                if (r.values > books[phraseBook].entries)
                    return false;
            }
            residues.push_back(std::move(r));
        }
        return !b.failed();
    }

    bool unpackMappings()
    {
        mappings = static_cast<int>(b.read(6)) + 1;
        const int channelBits = bitsOf(static_cast<std::uint64_t>(id.channels - 1));
        for (int i = 0; i < mappings && !b.failed(); ++i)
        {
            if (b.read(16) != 0)
                return false;
            unpacked.allocate(lib::mapping);
            const int submaps = b.read(1) != 0 ? static_cast<int>(b.read(4)) + 1 : 1;
            if (b.read(1) != 0)
            {
                const int couplings = static_cast<int>(b.read(8)) + 1;
                for (int k = 0; k < couplings; ++k)
                {
                    const std::int64_t magnitude = b.read(channelBits), angle = b.read(channelBits);
                    if (b.failed() || magnitude == angle || magnitude >= id.channels || angle >= id.channels)
                        return false;
                }
            }
            if (b.read(2) != 0)
                return false;
            if (submaps > 1)
                for (std::int64_t c = 0; c < id.channels; ++c)
                    if (static_cast<int>(b.read(4)) >= submaps)
                        return false;
            for (int k = 0; k < submaps; ++k)
            {
                b.read(8);
                if (static_cast<int>(b.read(8)) >= floors || static_cast<std::size_t>(b.read(8)) >= residues.size())
                    return false;
            }
        }
        return !b.failed();
    }

    bool unpackModes()
    {
        const int count = static_cast<int>(b.read(6)) + 1;
        for (int i = 0; i < count && !b.failed(); ++i)
        {
            unpacked.allocate(lib::mode);
            b.read(1);
            if (b.read(16) != 0 || b.read(16) != 0 || static_cast<int>(b.read(8)) >= mappings)
                return false;
        }
        return !b.failed();
    }

    // The decoding tables, built when the link's decoding starts.
    void build()
    {
        DecoderCount& c = built;
        c.allocate(lib::privateState);
        c.allocate(8, 2); // the transforms' lists
        for (const std::int64_t n : {id.shortBlock, id.longBlock})
        {
            c.allocate(lib::mdctLookup);
            c.allocate(n / 4 * 4);
            c.allocate((n + n / 4) * 4);
            c.work += n * steps::mdctPosition;
        }
        c.allocate(static_cast<std::int64_t>(books.size()) * lib::codebook);
        for (const Codebook& book : books)
        {
            c.work += book.entries * steps::entry;
            const std::int64_t n = book.used;
            if (n == 0)
                continue;
            // The codes (freed again), the sort's scratch (on the stack below
            // 1,024 bytes), the sorted codes, the unpacked vectors, the index,
            // the lengths and the first-stage table.
            c.allocateBriefly(n * 4);
            std::int64_t scratch = 0;
            if (n * 8 >= 1024)
            {
                c.allocateBriefly(n * 8);
                scratch = DecoderCount::block(n * 8);
            }
            c.temporary(DecoderCount::block(n * 4) + scratch);
            c.allocate(n * 4);
            if (book.lookup != 0)
            {
                c.allocate(n * book.dimensions * 4);
                c.work += n * book.dimensions * steps::vectorValue;
                if (book.lookup == 1) // the value count found again
                    c.work += book.dimensions * steps::dimension;
            }
            c.allocate(n * 4);
            c.allocate(n);
            const int firstBits = std::clamp(bitsOf(static_cast<std::uint64_t>(n)) - 4, 5, 8);
            c.allocate(n == 1 && book.longest == 1 ? 8 : (std::int64_t{4} << firstBits));
            c.work += n
                      * (steps::entryInUse + steps::entryInUseLog * bitsOf(static_cast<std::uint64_t>(n))
                         + steps::codeBit * book.longest);
            stack = std::max(stack, n * stackBytesPerEntry);
        }
        // The PCM buffers: a list of channels twice, a long block per channel.
        c.allocate(id.channels * 8, 2);
        c.allocate(id.longBlock * 4, id.channels);
        c.allocate(floors * 8);
        c.allocate(static_cast<std::int64_t>(residues.size()) * 8);
        for (int i = 0; i < floor0s; ++i)
        {
            // Its look, and the bark positions of each block size, made
            // when a packet first uses it.
            c.allocate(lib::floor0Look);
            c.allocate(16);
            c.allocate((id.shortBlock / 2 + 1) * 4);
            c.allocate((id.longBlock / 2 + 1) * 4);
            c.work += (id.shortBlock + id.longBlock) / 2 * steps::floor0Position;
        }
        for (int i = 0; i < floor1s; ++i)
        {
            c.allocate(lib::floor1Look);
            c.work += steps::floor1;
        }
        for (const Residue& r : residues)
        {
            c.allocate(lib::residueLook);
            c.allocate(r.partitions * 8);
            for (const int stages : r.stages)
                c.allocate(stages * 8);
            // A decoding table per partition value: its partitions, one an int.
            c.allocate(r.values * 8);
            c.allocate(r.dimensions * 4, r.values);
            c.work += r.values * r.dimensions * steps::partitionValue;
        }
        // What decoding a packet takes besides (its blocks, each channel's
        // audio twice over, a floor's vector), which the decoder keeps for the
        // next packet.
        c.held += 2 * id.channels * (id.longBlock * 4 + 64) + (256 + largestFloor0Vector) * 4 + (64 << 10);
    }

    const Identification id;
    PacketBits b;
    DecoderCount unpacked, built;
    std::vector<Codebook> books;
    std::vector<Residue> residues;
    int floors = 0, floor0s = 0, floor1s = 0, mappings = 0;
    std::int64_t largestFloor0Vector = 0;
    std::int64_t stack = 0;
};

} // namespace

VorbisSetupNeeds vorbisSetupNeeds(const unsigned char* identification, std::size_t identificationBytes,
                                  const unsigned char* setup, std::size_t setupBytes)
{
    if (setupBytes < 7 || setup[0] != 5 || std::memcmp(setup + 1, "vorbis", 6) != 0)
        return {};
    return SetupWalk(readIdentification(identification, identificationBytes), setup + 7, setupBytes - 7).run();
}

OggScan scanOggPages(juce::InputStream& in, const StopCheck& stop)
{
    OggScan scan;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    std::map<int, VorbisStream> streams;
    std::size_t begun = 0;
    std::int64_t setupBytes = 0, setupWork = 0;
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
                    if (++s.headers == 1)
                        s.identification.assign(packet.packet, packet.packet + std::min<long>(packet.bytes, 64));
                    if (s.headers == 3)
                    {
                        const VorbisSetupNeeds needs =
                            vorbisSetupNeeds(s.identification.data(), s.identification.size(), packet.packet,
                                             static_cast<std::size_t>(packet.bytes));
                        if (needs.heapBytes > maxVorbisSetupBytes || needs.stackBytes > maxVorbisSetupStackBytes
                            || needs.work > maxVorbisSetupWork)
                            return result(SourceStatus::damaged);
                        // Every link's tables are built twice; all of it
                        // within what the setup headers so far allow.
                        setupBytes += packet.bytes;
                        setupWork += 2 * needs.work;
                        if (setupWork > vorbisSetupWorkAllowed(setupBytes))
                            return result(SourceStatus::damaged);
                        scan.decoderBytes = std::max(scan.decoderBytes, needs.heapBytes);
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
