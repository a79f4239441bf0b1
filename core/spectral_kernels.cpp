#include "core/spectral_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// The loops are built for AVX2 processors and for any x86-64
// (core/simd_clones.h). The file is compiled without floating-point
// contraction (see CMakeLists.txt), so both builds round every operation alike.
#include "core/simd_clones.h"

namespace nelvaro {
namespace kernels {

namespace {

// Eight lanes; on processors without AVX the compiler splits them in two.
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
constexpr int lanes = 8;

Floats load(const float* p)
{
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }

Floats splat(float x) { return Floats{} + x; }

// exp(x), lane by lane: the Cephes method. x = m ln 2 + r with m = floor(x /
// ln 2 + 1/2) and ln 2 subtracted in two parts; exp(r) from a polynomial;
// 2^m applied as two exact factors so that no intermediate leaves the
// normal range.
__attribute__((always_inline)) inline Floats exp_lanes(Floats v)
{
    const Floats hi = splat(88.723f);
    const Floats lo = splat(-88.723f);
    Floats x = hi < v ? hi : v;
    x = lo > x ? lo : x;
    const Ints is_number = v == v;
    x = is_number ? x : splat(0.0f); // NaN goes through as itself below

    const Floats t = x * 1.44269504088896341f + 0.5f;
    Ints m_int = __builtin_convertvector(t, Ints); // toward zero; |t| < 129
    Floats m = __builtin_convertvector(m_int, Floats);
    m_int += m > t; // -1 where truncation went up: floor
    m = __builtin_convertvector(m_int, Floats);

    Floats r = m * -0.693359375f + x;
    r = m * 2.12194440e-4f + r;
    const Floats r2 = r * r;
    const Floats r3 = r2 * r;
    Floats y = 1.9875691500E-4f * r + 1.3981999507E-3f;
    Floats y1 = 4.1665795894E-2f * r + 1.6666665459E-1f;
    const Floats y2 = r + 1.0f;
    y = y * r + 8.3334519073E-3f;
    y1 = y1 * r + 5.0000001201E-1f;
    y = y * r3 + y1;
    y = y * r2 + y2;

    const Ints e1 = m_int >> 1;
    const Ints e2 = m_int - e1;
    const Floats s1 = reinterpret_cast<Floats>((e1 + 127) << 23);
    const Floats s2 = reinterpret_cast<Floats>((e2 + 127) << 23);
    Floats result = y * s1 * s2;
    result = v > result ? v : result; // +inf stays +inf
    return is_number ? result : v;
}

// 20 log10(x), lane by lane, for positive normal x: x = m 2^e with m in
// [sqrt(1/2), sqrt(2)), ln(m) from the Cephes polynomial, e ln 2 added back.
__attribute__((always_inline)) inline Floats decibels_lanes(Floats v)
{
    const Ints bits = reinterpret_cast<Ints>(v);
    Floats e = __builtin_convertvector(((bits >> 23) & 0xff) - 126, Floats);
    Floats m = reinterpret_cast<Floats>((bits & 0x807fffff) | 0x3f000000); // [0.5, 1)
    const Ints small = m < 0.707106781186547524f;
    const Floats shifted = reinterpret_cast<Floats>(reinterpret_cast<Ints>(m) & small);
    Floats x = m - 1.0f;
    e = e - reinterpret_cast<Floats>(reinterpret_cast<Ints>(splat(1.0f)) & small);
    x = x + shifted;

    const Floats x2 = x * x;
    const Floats x3 = x2 * x;
    Floats y = 7.0376836292E-2f * x + -1.1514610310E-1f;
    Floats y1 = -1.2420140846E-1f * x + 1.4249322787E-1f;
    Floats y2 = 2.0000714765E-1f * x + -2.4999993993E-1f;
    y = y * x + 1.1676998740E-1f;
    y1 = y1 * x + -1.6668057665E-1f;
    y2 = y2 * x + 3.3333331174E-1f;
    y = y * x3 + y1;
    y = y * x3 + y2;
    y = y * x3;
    y = -0.5f * x2 + y;
    x = x + y;
    const Floats ln = e * 0.693147180559945309f + x;
    return ln * 8.68588963806503655f; // 20 / ln(10)
}

} // namespace

NELVARO_SIMD_CLONES
void band_levels_db(const float* const* columns, const int* first, const int* end, const float* magnitude,
                    float* level, float* level_db, int bands)
{
    constexpr int max_bands = 32;
    float clamped[max_bands] = {};
    for (int b = 0; b < bands && b < max_bands; ++b)
    {
        const float* w = columns[b];
        Floats partial{};
        int k = first[b];
        for (; k + lanes <= end[b]; k += lanes)
            partial += load(w + k) * load(magnitude + k);
        float p[lanes];
        store(p, partial);
        for (int j = 0; k < end[b]; ++k, ++j) // the last few, each into its lane
            p[j] += w[k] * magnitude[k];
        const float sum = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
        level[b] = sum;
        float x = sum >= 1e-12f ? sum : 1e-12f; // NaN counts as silence
        clamped[b] = x <= 160.0f ? x : 160.0f;
    }
    for (int b = 0; b < bands && b < max_bands; b += lanes)
    {
        float out[lanes];
        store(out, decibels_lanes(load(clamped + b)));
        for (int j = 0; j < lanes && b + j < bands; ++j)
            level_db[b + j] = out[j];
    }
}

NELVARO_SIMD_CLONES
void window_frame(const float* __restrict samples, const float* __restrict window, float* __restrict frame,
                  float* __restrict fft_input, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const float v = samples[i] * window[i];
        frame[i] = v;
        fft_input[i] = v;
    }
}

NELVARO_SIMD_CLONES
void take_spectrum(const std::complex<float>* __restrict bins, std::complex<float>* __restrict spectrum,
                   float* __restrict magnitude, int n)
{
    const float* in = reinterpret_cast<const float*>(bins);
    float* out = reinterpret_cast<float*>(spectrum);
    for (int k = 0; k < 2 * n; ++k)
        out[k] = in[k];
    for (int k = 0; k < n; ++k)
    {
        const float re = in[2 * k];
        const float im = in[2 * k + 1];
        magnitude[k] = std::sqrt(re * re + im * im);
    }
}

NELVARO_SIMD_CLONES
void add_band_gain(const float* __restrict weights, float gain_db, float* __restrict bin_gain_db, int first, int end)
{
    for (int k = first; k < end; ++k)
        bin_gain_db[k] += weights[k] * gain_db;
}

NELVARO_SIMD_CLONES
void db_to_gain(const float* __restrict db, float* __restrict gain, int n)
{
    constexpr float db_to_ln = 0.115129254649702284f; // ln(10) / 20
    int k = 0;
    for (; k + lanes <= n; k += lanes)
        store(gain + k, exp_lanes(load(db + k) * db_to_ln));
    if (k < n)
    {
        // The last few values through the same lanes, so that every value
        // is computed alike.
        float in[lanes] = {};
        float out[lanes];
        std::memcpy(in, db + k, sizeof(float) * static_cast<std::size_t>(n - k));
        store(out, exp_lanes(load(in) * db_to_ln));
        std::memcpy(gain + k, out, sizeof(float) * static_cast<std::size_t>(n - k));
    }
}

NELVARO_SIMD_CLONES
void scale_magnitudes(const float* gain, const float* magnitude, float scale, float* output, int n)
{
    for (int k = 0; k < n; ++k)
        output[k] = gain[k] * (magnitude[k] * scale);
}

NELVARO_SIMD_CLONES
void scale_spectrum(const std::complex<float>* __restrict source, const float* __restrict gain, float scale,
                    std::complex<float>* __restrict out, std::complex<float>* __restrict first_out, int n)
{
    const float* in = reinterpret_cast<const float*>(source);
    float* a = reinterpret_cast<float*>(out);
    float* b = reinterpret_cast<float*>(first_out);
    for (int k = 0; k < n; ++k)
    {
        const float g = gain[k] * scale;
        const float re = in[2 * k] * g;
        const float im = in[2 * k + 1] * g;
        a[2 * k] = re;
        a[2 * k + 1] = im;
        b[2 * k] = re;
        b[2 * k + 1] = im;
    }
}

NELVARO_SIMD_CLONES
void overlap_add_frame(const float* __restrict inverse, const float* __restrict window, float* __restrict frame,
                       float* __restrict overlap_add, int n, int hop)
{
    for (int i = 0; i < n; ++i)
        frame[i] = inverse[i] * window[i];
    for (int i = 0; i < n - hop; ++i)
        overlap_add[i] = overlap_add[i + hop] + frame[i];
    for (int i = n - hop; i < n; ++i)
        overlap_add[i] = frame[i];
}

} // namespace kernels
} // namespace nelvaro
