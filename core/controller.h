#pragma once

#include "core/parameter_set.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nelvaro {

// Samples of one prediction block: mono, at model_sample_rate.
constexpr int model_input_size = 262144;
constexpr int model_sample_rate = 44100;

// Turns one block of mono audio into one ParameterSet. One thread at a time.
class IController
{
public:
    virtual ~IController() = default;

    // `samples` points to model_input_size floats; `num_channels` is not read.
    // The returned noise profile is at the level of `samples` (the gain is
    // subtracted again).
    virtual ParameterSet predict(const float* samples, int num_channels, float input_gain_db) = 0;
    // Number of samples predict() reads (model_input_size).
    virtual int input_size() const = 0;
    // dB added to threshold_db by every later predict().
    virtual void set_threshold_offset(float offset_db) = 0;
    // Forgets any state carried from one prediction to the next.
    virtual void reset_state() = 0;
    // The carried state as bytes (see TFLiteController for the format).
    virtual std::vector<std::uint8_t> get_state() const = 0;
    // Restores state from get_state()'s bytes; true on success.
    virtual bool set_state(const std::vector<std::uint8_t>& state) = 0;
};

// 27 x -60 dB, attack 1000 ms, release 20 ms, knee 32 dB, threshold 0 dB,
// ratio 10, output gain 0 dB.
ParameterSet default_parameter_set();

// Returns the default parameter set, with the gain subtracted from the noise
// profile and the threshold offset added. Used when the network is unavailable.
class DefaultController final : public IController
{
public:
    DefaultController() = default;

    ParameterSet predict(const float* samples, int num_channels, float input_gain_db) override;
    int input_size() const override { return model_input_size; }
    void set_threshold_offset(float offset_db) override { threshold_offset_db = offset_db; }
    void reset_state() override {}
    std::vector<std::uint8_t> get_state() const override { return {}; }
    bool set_state(const std::vector<std::uint8_t>&) override { return true; }

private:
    float threshold_offset_db = 0.0f;
    ParameterSet defaults = default_parameter_set();
};

std::unique_ptr<IController> make_default_controller();

// A controller running the embedded network; when it cannot be unpacked or
// loaded, logs the reason (core/diagnostics.h) and returns a
// DefaultController. Never returns null.
std::unique_ptr<IController> make_controller();

// The same from a given resource: an 8-byte little-endian uncompressed size
// followed by a zlib stream of a TensorFlow Lite model.
std::unique_ptr<IController> make_controller(const std::uint8_t* resource, std::size_t resource_size);

// Up to `count` controllers (at least one) for predictions on several threads
// at once: network controllers that share one unpacked copy of the model,
// each with an XNNPACK delegate of `threads_per_controller` threads and each
// predicting exactly what make_controller's would. When the network cannot
// be unpacked or loaded: one default controller, with make_controller's
// messages. When a later one cannot be built, fewer.
//
// `stop`, when given, is asked before each costly step: unpacking the model,
// and for each controller loading the model, creating its interpreter and
// allocating its tensors. Once it answers true the building ends after the
// step in progress: no controller at all (an empty vector) and no fallback
// messages. It is asked on the calling thread.
std::vector<std::unique_ptr<IController>> make_controllers(int count, int threads_per_controller,
                                                           const std::function<bool()>& stop = {});
std::vector<std::unique_ptr<IController>> make_controllers(const std::uint8_t* resource, std::size_t resource_size,
                                                           int count, int threads_per_controller,
                                                           const std::function<bool()>& stop = {});

} // namespace nelvaro
