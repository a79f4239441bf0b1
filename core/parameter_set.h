#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace nelvaro {

// Number of filterbank bands, and of values in a parameter set.
constexpr std::size_t num_bands = 27;
constexpr std::size_t num_parameters = 33;

// One complete set of the settings that drive the per-band expander.
// A plain aggregate of 33 floats in this order; it is also used as one array
// of 33 floats (element-wise averaging and blending), see as_array().
struct ParameterSet
{
    std::array<float, num_bands> noise_profile_db{}; // noise level per band, dB of unnormalised magnitude
    float attack_ms = 0.0f;      // 10 % to 90 % time of a falling band gain
    float release_ms = 0.0f;     // the same for a rising band gain
    float knee_db = 0.0f;        // soft-knee width, centred on the band threshold
    float threshold_db = 0.0f;   // offset added to every band's noise level
    float ratio = 0.0f;          // expansion slope below the knee
    float output_gain_db = 0.0f; // gain applied to every bin after the expander

    float* as_array() { return noise_profile_db.data(); }
    const float* as_array() const { return noise_profile_db.data(); }
};

static_assert(sizeof(ParameterSet) == num_parameters * sizeof(float),
              "ParameterSet must be exactly 33 packed floats");
static_assert(offsetof(ParameterSet, output_gain_db) == 32 * sizeof(float),
              "ParameterSet members must follow the noise profile in order");

// Parameter sets scheduled by sample position (one channel, at the rate of the
// audio fed to the engine). Keys are unique, ascending and not negative.
using ParameterTimeline = std::map<std::int64_t, ParameterSet>;

} // namespace nelvaro
