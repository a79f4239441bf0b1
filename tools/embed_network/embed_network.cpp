// embed_network <model.tflite> <resource.bin>
// embed_network --empty <resource.bin>
//
// Writes the embedded network resource: the model's size as 8 bytes,
// little-endian, followed by the model compressed into one zlib stream
// (best compression). --empty writes an empty resource, for builds made
// without a network file.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The file is truncated first, and the stream state is checked after close so that a failed open,
// write or flush all return false; an empty vector leaves a zero-byte file.
bool write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 means bad usage and 1 means a file, format or zlib error.
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: embed_network <model.tflite> <resource.bin>\n"
                             "       embed_network --empty <resource.bin>\n");
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];

    if (input == "--empty")
    {
        if (!write_file(output, {}))
        {
            std::fprintf(stderr, "embed_network: cannot write %s\n", output.c_str());
            return 1;
        }
        return 0;
    }

    std::ifstream in(input, std::ios::binary);
    if (!in)
    {
        std::fprintf(stderr, "embed_network: cannot read %s\n", input.c_str());
        return 1;
    }
    // The whole model is held in memory; at least 8 bytes are needed so that the 4-byte identifier
    // compare at offset 4 stays inside the buffer.
    const std::vector<unsigned char> model((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // A TensorFlow Lite flatbuffer carries the file identifier "TFL3" at offset 4.
    if (model.size() < 8 || std::memcmp(model.data() + 4, "TFL3", 4) != 0)
    {
        std::fprintf(stderr, "embed_network: %s is not a TensorFlow Lite model\n", input.c_str());
        return 1;
    }

    // compressBound is zlib's worst case, so compress2 never runs out of room; compress2 then sets
    // packed_size to the real compressed length.
    uLongf packed_size = compressBound(static_cast<uLong>(model.size()));
    std::vector<unsigned char> resource(8 + packed_size);
    const std::uint64_t size = model.size();
    // Byte i holds bits 8i to 8i+7: a size of 300 gives 0x2C, 0x01, then six zeros.
    for (int i = 0; i < 8; ++i)
        resource[static_cast<size_t>(i)] = static_cast<unsigned char>(size >> (8 * i));
    const int rc = compress2(resource.data() + 8, &packed_size, model.data(),
                             static_cast<uLong>(model.size()), Z_BEST_COMPRESSION);
    if (rc != Z_OK)
    {
        std::fprintf(stderr, "embed_network: zlib error %d\n", rc);
        return 1;
    }
    // Trims the buffer to the 8-byte header plus the real compressed length.
    resource.resize(8 + packed_size);
    if (!write_file(output, resource))
    {
        std::fprintf(stderr, "embed_network: cannot write %s\n", output.c_str());
        return 1;
    }
    // The packed count includes the 8-byte size header.
    std::printf("embed_network: %llu bytes packed into %llu\n",
                static_cast<unsigned long long>(model.size()),
                static_cast<unsigned long long>(resource.size()));
    return 0;
}
