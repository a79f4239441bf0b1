#pragma once

#include <Eigen/Core>

namespace nelvaro {

// The 27-band filterbank of the spectral engine.
//
// Rows are FFT bins (fft_size / 2 + 1), columns are bands 0..26.
// - synthesis: crossfade weight of each bin in each band (0..1); spreads band
//   gains in dB over the bins (synthesis * band_gain_db).
// - analysis: synthesis with every column divided by its sum (all-zero columns
//   stay zero); turns bin magnitudes into band levels (analysis^T * magnitude).
struct Filterbank
{
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

    Matrix analysis;
    Matrix synthesis;

    Filterbank() = default;
    Filterbank(Filterbank&& other) noexcept;
    Filterbank& operator=(Filterbank&& other) noexcept;
    Filterbank(const Filterbank&) = default;
    Filterbank& operator=(const Filterbank&) = default;
};

// Builds the filterbank for a sample rate and an (even) FFT size.
// Throws std::invalid_argument("make_filterbank: invalid sample_rate or fft_size")
// when sample_rate < 1, fft_size < 1 or fft_size is odd.
Filterbank make_filterbank(int sample_rate, int fft_size);

} // namespace nelvaro
