#include "core/controller.h"
#include "core/diagnostics.h"
#include "core/embedded_network.h"
#include "core/tflite_controller.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {

namespace {

constexpr std::size_t size_prefix_bytes = 8;
// Deflate cannot compress better than about 1,032 to 1; a size prefix beyond
// that (or beyond 1 GiB) cannot belong to the stream and is not allocated.
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t max_model_bytes = std::uint64_t(1) << 30;

// Output inflated between two looks at the stop check: a few milliseconds.
constexpr std::size_t inflate_step_bytes = std::size_t(1) << 20;

// Inflates the resource's zlib stream into exactly the size its prefix names;
// nothing when the stop check answers true between two steps. The result
// codes are those of zlib's uncompress, which this does in steps.
std::optional<std::vector<std::uint8_t>> unpack(const std::uint8_t* resource, std::size_t resource_size,
                                                const std::function<bool()>& stop)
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
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(resource + size_prefix_bytes);
    int rc = inflateInit(&stream);
    if (rc != Z_OK)
        throw std::runtime_error("Failed to decompress embedded model (zlib error " + std::to_string(rc) + ")");
    stream.next_out = bytes.data();
    std::uint64_t left = bytes.size();
    std::uint64_t input_left = stream_size;
    do
    {
        if (stop && stop())
        {
            inflateEnd(&stream);
            return std::nullopt;
        }
        if (stream.avail_out == 0)
        {
            stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(left, inflate_step_bytes));
            left -= stream.avail_out;
        }
        if (stream.avail_in == 0)
        {
            stream.avail_in = static_cast<uInt>(std::min<std::uint64_t>(input_left, UINT_MAX));
            input_left -= stream.avail_in;
        }
        rc = inflate(&stream, Z_NO_FLUSH);
    } while (rc == Z_OK);
    const std::uint64_t written = stream.total_out;
    // As uncompress: a stream that needs a dictionary or ends before its
    // end is damaged (-3); one that does not fit the output, -5.
    const bool room_left = left + stream.avail_out > 0;
    inflateEnd(&stream);
    rc = rc == Z_STREAM_END               ? Z_OK
         : rc == Z_NEED_DICT              ? Z_DATA_ERROR
         : rc == Z_BUF_ERROR && room_left ? Z_DATA_ERROR
                                          : rc;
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
                                                           int count, int threads_per_controller,
                                                           const std::function<bool()>& stop)
{
    const auto stopped = [&stop] { return stop && stop(); };
    std::vector<std::unique_ptr<IController>> controllers;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // Null when the stop check ended the building.
    auto build = [&]() -> std::unique_ptr<TFLiteController> {
        if (stopped())
            return nullptr;
        // One line about the delegate for all of them.
        auto controller = std::make_unique<TFLiteController>(bytes, threads_per_controller, controllers.empty());
        controller->load_model();
        if (!controller->build_interpreter(stop))
            return nullptr;
        return controller;
    };
    try
    {
        std::optional<std::vector<std::uint8_t>> unpacked = unpack(resource, resource_size, stop);
        if (!unpacked)
            return {};
        bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*unpacked));
        std::unique_ptr<TFLiteController> first = build();
        if (first == nullptr)
            return {};
        controllers.push_back(std::move(first));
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
            std::unique_ptr<TFLiteController> next = build();
            if (next == nullptr)
                return {};
            controllers.push_back(std::move(next));
        }
        catch (const std::exception& e)
        {
            log_diagnostic(std::string("Running the network on fewer threads: ") + e.what());
            break;
        }
    }
    return controllers;
}

std::vector<std::unique_ptr<IController>> make_controllers(int count, int threads_per_controller,
                                                           const std::function<bool()>& stop)
{
    const EmbeddedResource network = embedded_network();
    return make_controllers(network.data, network.size, count, threads_per_controller, stop);
}

} // namespace nelvaro
