#include "core/embedded_network.h"

// Bounds of the packed network, assembled into read-only data by the build
// (resources/CMakeLists.txt).
extern "C" const std::uint8_t nelvaro_network_resource_begin[];
extern "C" const std::uint8_t nelvaro_network_resource_end[];

namespace nelvaro {

EmbeddedResource embedded_network()
{
    EmbeddedResource r;
    r.data = nelvaro_network_resource_begin;
    r.size = static_cast<std::size_t>(nelvaro_network_resource_end - nelvaro_network_resource_begin);
    return r;
}

} // namespace nelvaro
