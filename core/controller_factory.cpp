#include "core/controller.h"
#include "core/diagnostics.h"
#include "core/embedded_network.h"
#include "core/tflite_controller.h"

#include <zlib.h>

#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro {

namespace {

constexpr std::size_t size_prefix_bytes = 8;
// Deflate cannot compress better than about 1,032 to 1; a size prefix beyond
// that (or beyond 1 GiB) cannot belong to the stream and is not allocated.
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t max_model_bytes = std::uint64_t(1) << 30;

// Inflates the resource's zlib stream into exactly the size its prefix names.
std::vector<std::uint8_t> unpack(const std::uint8_t* resource, std::size_t resource_size)
{
    if (resource == nullptr || resource_size == 0)
        throw std::runtime_error("No embedded model in this build");
    if (resource_size <= size_prefix_bytes)
        throw std::runtime_error("Embedded model resource is truncated");

    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < size_prefix_bytes; ++i)
        expected |= std::uint64_t(resource[i]) << (8 * i);
    const std::uint64_t stream_size = resource_size - size_prefix_bytes;
    if (expected == 0 || expected > max_model_bytes || expected / max_inflate_ratio > stream_size)
        throw std::runtime_error("Embedded model has an implausible size of " + std::to_string(expected)
                                 + " bytes for a stream of " + std::to_string(stream_size) + " bytes");

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected), 0);
    uLongf written = static_cast<uLongf>(expected);
    const int rc = uncompress(bytes.data(), &written, resource + size_prefix_bytes,
                              static_cast<uLong>(stream_size));
    if (rc != Z_OK)
        throw std::runtime_error("Failed to decompress embedded model (zlib error " + std::to_string(rc) + ")");
    if (written != expected)
        throw std::runtime_error("Embedded model size mismatch: expected " + std::to_string(expected)
                                 + " bytes, inflated " + std::to_string(written));
    return bytes;
}

} // namespace

std::unique_ptr<IController> make_controller(const std::uint8_t* resource, std::size_t resource_size)
{
    return std::move(make_controllers(resource, resource_size, 1, 2).front());
}

std::unique_ptr<IController> make_controller()
{
    const EmbeddedResource network = embedded_network();
    return make_controller(network.data, network.size);
}

std::vector<std::unique_ptr<IController>> make_controllers(const std::uint8_t* resource, std::size_t resource_size,
                                                           int count, int threads_per_controller)
{
    std::vector<std::unique_ptr<IController>> controllers;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    auto build = [&bytes, &controllers, threads_per_controller] {
        // One line about the delegate for all of them.
        auto controller = std::make_unique<TFLiteController>(bytes, threads_per_controller, controllers.empty());
        controller->load_model();
        controller->build_interpreter();
        return controller;
    };
    try
    {
        bytes = std::make_shared<const std::vector<std::uint8_t>>(unpack(resource, resource_size));
        controllers.push_back(build());
    }
    catch (const std::exception& e)
    {
        log_diagnostic(std::string("Failed to create embedded controller: ") + e.what());
        log_diagnostic("Falling back to default controller.");
        controllers.push_back(make_default_controller());
        return controllers;
    }
    // The others run the same model from the same bytes; one that cannot be
    // built (memory) only means fewer of them.
    for (int i = 1; i < count; ++i)
    {
        try
        {
            controllers.push_back(build());
        }
        catch (const std::exception& e)
        {
            log_diagnostic(std::string("Running the network on fewer threads: ") + e.what());
            break;
        }
    }
    return controllers;
}

std::vector<std::unique_ptr<IController>> make_controllers(int count, int threads_per_controller)
{
    const EmbeddedResource network = embedded_network();
    return make_controllers(network.data, network.size, count, threads_per_controller);
}

} // namespace nelvaro
