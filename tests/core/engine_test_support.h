#pragma once

#include "core/controller.h"
#include "core/parameter_set.h"

#include <random>
#include <vector>

namespace nelvaro::test {

// The default controller's set: noise -60 dB in every band, attack 1000 ms,
// release 20 ms, knee 32 dB, threshold 0 dB, ratio 10, output gain 0 dB.
inline ParameterSet default_set()
{
    return default_parameter_set();
}

// A set under which every band gain stays at 0 dB: thresholds far below any
// band level.
inline ParameterSet unity_set()
{
    ParameterSet p = default_set();
    p.noise_profile_db.fill(-300.0f);
    return p;
}

inline std::vector<float> white_noise(std::size_t n, float amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

} // namespace nelvaro::test
