#pragma once

#include <array>

namespace nelvaro {

// Loudness level the network's input is brought to, in LUFS.
constexpr double loudness_target_lufs = -32.0;

// The two K-weighting stages for one sample rate: stage 1 (high shelf)
// b0, b1, b2, a1, a2, then stage 2 (high-pass) b0, b1, b2, a1, a2; a0 is 1.
using KWeightingCoefficients = std::array<double, 10>;

// State of one biquad stage: x1, x2 (previous inputs), y1, y2 (previous outputs).
using BiquadState = std::array<double, 4>;

// Gated integrated loudness (K-weighting, 400 ms blocks every 100 ms, absolute
// gate -70 LUFS, relative gate 10 LU below) of `num_samples` mono samples, and
// the gain in dB that brings it to -32 LUFS, limited to -40 .. +40 dB.
// Returns 0 for no samples and +40 when nothing passes the absolute gate.
// `num_samples` >= 0, `sample_rate` >= 10.
float compute_loudness_gain_db(const float* mono, int num_samples, int sample_rate);

// Fixed tables at 44,100 and 48,000 Hz, computed for every other rate.
KWeightingCoefficients k_weighting_coefficients(int sample_rate);

// Runs one biquad stage (direct form I) over `count` values in place.
void apply_biquad(double* values, int count, double b0, double b1, double b2,
                  double a1, double a2, BiquadState& state);

} // namespace nelvaro
