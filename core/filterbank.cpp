/*
 * Builds the 27-band filterbank matrices from a fixed table of band edges. Each band covers the
 * FFT bins whose frequency lies in its edges, and neighbouring bands overlap in smoothstep
 * crossfades between their centre bins. The analysis matrix is the synthesis matrix with each
 * column scaled to sum 1. The move operations leave the source with 0x0 matrices.
 */
#include "core/filterbank.h"

#include <stdexcept>

namespace nelvaro {

namespace {

// The edge table below has one row fewer, because make_filterbank sets the last band's edges.
constexpr int band_count = 27;

// Band edges in Hz: [low, high). Bands 1..24 end at the classic critical-band
// edges; the lowest band is split at 25 Hz; band 26 ends at half the sample
// rate (computed at run time).
constexpr float band_edges[band_count - 1][2] = {
    {0.0f, 25.0f},       {25.0f, 100.0f},     {100.0f, 200.0f},    {200.0f, 300.0f},
    {300.0f, 400.0f},    {400.0f, 510.0f},    {510.0f, 630.0f},    {630.0f, 770.0f},
    {770.0f, 920.0f},    {920.0f, 1080.0f},   {1080.0f, 1270.0f},  {1270.0f, 1480.0f},
    {1480.0f, 1720.0f},  {1720.0f, 2000.0f},  {2000.0f, 2320.0f},  {2320.0f, 2700.0f},
    {2700.0f, 3150.0f},  {3150.0f, 3700.0f},  {3700.0f, 4400.0f},  {4400.0f, 5300.0f},
    {5300.0f, 6400.0f},  {6400.0f, 7700.0f},  {7700.0f, 9500.0f},  {9500.0f, 12000.0f},
    {12000.0f, 15500.0f}, {15500.0f, 19000.0f},
};

} // namespace

Filterbank::Filterbank(Filterbank&& other) noexcept
    : analysis(std::move(other.analysis)), synthesis(std::move(other.synthesis))
{
    other.analysis.resize(0, 0);
    other.synthesis.resize(0, 0);
}

Filterbank& Filterbank::operator=(Filterbank&& other) noexcept
{
    if (this != &other)
    {
        analysis = std::move(other.analysis);
        synthesis = std::move(other.synthesis);
        // Eigen's move assignment swaps; leave the source empty either way.
        other.analysis.resize(0, 0);
        other.synthesis.resize(0, 0);
    }
    return *this;
}

Filterbank make_filterbank(int sample_rate, int fft_size)
{
    if (sample_rate < 1 || fft_size < 1 || fft_size % 2 != 0)
        throw std::invalid_argument("make_filterbank: invalid sample_rate or fft_size");

    const int half = fft_size / 2;
    const int bins = half + 1;
    const float nyquist = static_cast<float>(sample_rate) * 0.5f;
    // Hz per bin. Example: 48,000 Hz and 1,024 points give 513 bins, a 24,000 Hz Nyquist and
    // 46.875 Hz per bin.
    const float step = nyquist / static_cast<float>(half);

    Filterbank fb;
    fb.synthesis = Filterbank::Matrix::Zero(bins, band_count);

    int previous_centre = 0;
    for (int b = 0; b < band_count; ++b)
    {
        // The last band runs from 19,000 Hz to Nyquist, so at a sample rate of 38,000 Hz or less
        // it gets no bins.
        const float low = b < band_count - 1 ? band_edges[b][0] : 19000.0f;
        const float high = b < band_count - 1 ? band_edges[b][1] : nyquist;

        int first = -1;
        int last = -1;
        for (int k = 0; k < bins; ++k)
        {
            const float f = static_cast<float>(k) * step;
            if (low <= f && f < high)
            {
                if (first < 0)
                    first = k;
                last = k;
            }
        }
        if (first < 0)
            continue; // a band without bins writes nothing

        // Flat weight 1 on rows first..last-1, whose edges the crossfades of this band and the
        // next overwrite. Example at 48 kHz with 1,024 points: band 1 spans bins 1 and 2, bin 1
        // gets 1, and its centre is bin 1.
        for (int k = first; k < last; ++k)
            fb.synthesis(k, b) = 1.0f;

        const int centre = first + (last - first) / 2;
        const int n = centre - previous_centre;
        if (n > 0)
        {
            const int lower_band = b == 0 ? band_count - 1 : b - 1;
            // Smoothstep over the n rows from the previous centre up to this one: the weight rises
            // from 0 towards 1 here and falls in the lower band, and the pair sums to 1 on each
            // row. u = n - 1 lets x reach 1 on the last row; with n = 1 only x = 0 is used.
            const float u = n < 2 ? 1.0f : static_cast<float>(n - 1);
            for (int k = 0; k < n; ++k)
            {
                const float x = static_cast<float>(k) / u;
                const float s = (3.0f - 2.0f * x) * (x * x);
                fb.synthesis(previous_centre + k, b) = s;
                fb.synthesis(previous_centre + k, lower_band) = 1.0f - s;
            }
        }
        previous_centre = centre;
    }

    fb.analysis = fb.synthesis;
    for (int b = 0; b < band_count; ++b)
    {
        // A band without bins keeps an all-zero column instead of being divided by zero.
        const float sum = fb.analysis.col(b).sum();
        if (sum > 0.0f)
            fb.analysis.col(b) /= sum;
    }
    return fb;
}

} // namespace nelvaro
