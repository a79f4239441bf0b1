#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvaro {

// The network built into the executable: an 8-byte little-endian uncompressed
// size followed by a zlib stream of the TensorFlow Lite model. Empty (size 0)
// in a build made without a network file.
struct EmbeddedResource
{
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

EmbeddedResource embedded_network();

} // namespace nelvaro
