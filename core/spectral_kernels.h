#pragma once

#include <complex>

namespace nelvaro {
namespace kernels {

// The spectral engine's per-hop loops over whole frames and spectra.
//
// Each is compiled twice, for processors with AVX2 and for any x86-64, and the
// loader picks one. Both builds compute every value with the same operations
// in the same order (no fused multiply-add, no reassociation), so they give
// bit-identical results: the choice of build never changes the sound.
// Pointers given to one call do not overlap unless a comment says so.

// frame[i] = fft_input[i] = samples[i] * window[i], i < n.
void window_frame(const float* samples, const float* window, float* frame, float* fft_input, int n);

// spectrum[k] = bins[k] and magnitude[k] = sqrt(re^2 + im^2), k < n.
void take_spectrum(const std::complex<float>* bins, std::complex<float>* spectrum, float* magnitude, int n);

// Band levels: level[b] = the sum of columns[b][k] * magnitude[k] over k in
// [first[b], end[b]) (0 for an empty range), summed in eight interleaved
// partial sums; then level_db[b] = 20 log10 of level[b] raised to at least
// 1e-12 (NaN counts as silence) and limited to at most 160. The logarithm is
// a vectorised one (Cephes polynomial) within 2 units in the last place.
void band_levels_db(const float* const* columns, const int* first, const int* end, const float* magnitude,
                    float* level, float* level_db, int bands);

// bin_gain_db[k] += weights[k] * gain_db for k in [first, end), in place.
void add_band_gain(const float* weights, float gain_db, float* bin_gain_db, int first, int end);

// gain[k] = exp(db[k] * ln(10) / 20) = 10^(db[k] / 20), k < n.
//
// A vectorised exponential (range reduction by powers of two in two steps
// and a degree-5 polynomial): within 2 units in the last place of the exact
// value; exp(NaN) is NaN, exp(+inf) is +inf, very large negative arguments
// give 0 (or the smallest subnormals when denormals are not flushed).
void db_to_gain(const float* db, float* gain, int n);

// output[k] = gain[k] * (magnitude[k] * scale), k < n; output may be magnitude.
void scale_magnitudes(const float* gain, const float* magnitude, float scale, float* output, int n);

// g = gain[k] * scale; out[k] = first_out[k] = (re * g, im * g) of source[k], k < n.
void scale_spectrum(const std::complex<float>* source, const float* gain, float scale,
                    std::complex<float>* out, std::complex<float>* first_out, int n);

// frame[i] = inverse[i] * window[i] for i < n; then the accumulator moves by
// hop: overlap_add[i] = overlap_add[i + hop] + frame[i] for i < n - hop and
// overlap_add[i] = frame[i] for the last hop samples.
void overlap_add_frame(const float* inverse, const float* window, float* frame, float* overlap_add, int n, int hop);

} // namespace kernels
} // namespace nelvaro
