#include "pipeline/analysis/analysis_resampler.h"

#include "core/simd_clones.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nelvaro {

namespace {
constexpr double pi = 3.141592653589793;
}

AnalysisResampler::AnalysisResampler(int inputRate_)
    : inputRate(inputRate_),
      rateRatio(static_cast<double>(inputRate_) / 44100.0),
      cutoff(rateRatio > 1.0 ? 1.0 / rateRatio : 1.0),
      historySamples(historyLength, 0.0f)
{
    workBuffer.reserve(4128);
    // Neighbouring taps lie one input sample apart, so their phases differ by
    // a fixed angle: cutoff * pi for the sinc, pi / 16 for the window.
    sinStep = std::sin(cutoff * pi);
    cosStep = std::cos(cutoff * pi);
    winSinStep = std::sin(pi / halfTaps);
    winCosStep = std::cos(pi / halfTaps);
    for (int k = 0; k < 2 * halfTaps; ++k)
    {
        tapCos[k] = std::cos(k * cutoff * pi);
        tapSin[k] = std::sin(k * cutoff * pi);
        winCos[k] = std::cos(k * pi / halfTaps);
        winSin[k] = std::sin(k * pi / halfTaps);
    }
    stepBase = static_cast<std::int64_t>(std::floor(rateRatio));
    for (int q = 0; q < 2; ++q)
    {
        const double step = rateRatio - static_cast<double>(stepBase + q);
        stepCos[q] = std::cos(cutoff * pi * step);
        stepSin[q] = std::sin(cutoff * pi * step);
        stepWinCos[q] = std::cos(pi * step / halfTaps);
        stepWinSin[q] = std::sin(pi * step / halfTaps);
    }
}

AnalysisResampler::~AnalysisResampler() = default;

void AnalysisResampler::setState(const State& state)
{
    // Always 32 samples of history: missing ones count as silence.
    historySamples.assign(historyLength, 0.0f);
    const std::size_t n = std::min<std::size_t>(historyLength, state.history.size());
    std::copy(state.history.end() - static_cast<std::ptrdiff_t>(n), state.history.end(),
              historySamples.end() - static_cast<std::ptrdiff_t>(n));
    fractionalPosition = state.fractionalPosition;
}

int AnalysisResampler::skip(const float* input, int n, int capacity)
{
    if (n < 0)
        n = 0;
    const double wanted = std::ceil((static_cast<double>(n) + fractionalPosition) / rateRatio);
    const int count = static_cast<int>(std::max(0.0, std::min(static_cast<double>(capacity), wanted)));
    const double tEnd = static_cast<double>(count) * rateRatio + fractionalPosition;
    fractionalPosition = tEnd - std::floor(tEnd);
    // The history becomes the last 32 samples of history followed by input.
    if (n >= historyLength)
    {
        historySamples.assign(input + (n - historyLength), input + n);
    }
    else
    {
        historySamples.erase(historySamples.begin(), historySamples.begin() + n);
        historySamples.insert(historySamples.end(), input, input + n);
    }
    return count;
}

// Built twice, for AVX2 processors and for any x86-64; the loader picks one.
NELVARO_SIMD_CLONES
int AnalysisResampler::process(const float* input, int n, float* output, int capacity)
{
    if (n < 0)
        n = 0;
    const double wanted = std::ceil((static_cast<double>(n) + fractionalPosition) / rateRatio);
    const int count = static_cast<int>(std::max(0.0, std::min(static_cast<double>(capacity), wanted)));

    const int H = static_cast<int>(historySamples.size());
    const std::int64_t total = static_cast<std::int64_t>(H) + n;
    workBuffer.resize(static_cast<std::size_t>(total));
    std::copy(historySamples.begin(), historySamples.end(), workBuffer.begin());
    if (n > 0)
        std::copy(input, input + n, workBuffer.begin() + H);
    const float* work = workBuffer.data();

    // Phases of the first tap, carried from output to output by rotation and
    // computed afresh every 256 outputs.
    double s1 = 0.0, c1 = 1.0, ws1 = 0.0, wc1 = 1.0;
    std::int64_t previousFloor = 0;
    int sinceAnchor = -1; // no phases held

    for (int i = 0; i < count; ++i)
    {
        const double t = static_cast<double>(i) * rateRatio + fractionalPosition;
        const double floorT = std::floor(t);
        // Taps j = floor(t) - 16 + m for m = 0..32 at distance d = t - j = frac + 16 - m.
        // The tap m = 0 lies 16 or more samples away, where the window is zero.
        const std::int64_t jBase = static_cast<std::int64_t>(floorT) - halfTaps; // j of m = 0
        const std::int64_t firstIndex = jBase + H;                                  // its k
        const int mBegin = static_cast<int>(std::max<std::int64_t>(1, -firstIndex));
        const int mEnd = static_cast<int>(std::min<std::int64_t>(2 * halfTaps, total - 1 - firstIndex)); // inclusive

        double sum = 0.0;
        if (mBegin == 1 && mEnd == 2 * halfTaps)
        {
            // All 32 taps present: the weights of taps m = 1 + k follow from the
            // first tap's phases by fixed rotations, independently of each other.
            const double d1 = t - static_cast<double>(jBase + 1); // in [15, 16]
            const std::int64_t q = static_cast<std::int64_t>(floorT) - previousFloor - stepBase;
            if (sinceAnchor < 0 || sinceAnchor >= 256 || q < 0 || q > 1)
            {
                s1 = std::sin(cutoff * pi * d1);
                c1 = std::cos(cutoff * pi * d1);
                ws1 = std::sin(pi * d1 / halfTaps);
                wc1 = std::cos(pi * d1 / halfTaps);
                sinceAnchor = 0;
            }
            else
            {
                const double s = s1 * stepCos[q] + c1 * stepSin[q];
                c1 = c1 * stepCos[q] - s1 * stepSin[q];
                s1 = s;
                const double ws = ws1 * stepWinCos[q] + wc1 * stepWinSin[q];
                wc1 = wc1 * stepWinCos[q] - ws1 * stepWinSin[q];
                ws1 = ws;
            }
            ++sinceAnchor;
            previousFloor = static_cast<std::int64_t>(floorT);
            double w[2 * halfTaps];
            for (int k = 0; k < 2 * halfTaps; ++k)
            {
                const double d = d1 - k;
                const double sine = s1 * tapCos[k] - c1 * tapSin[k];
                const double window = wc1 * winCos[k] + ws1 * winSin[k];
                w[k] = sine / (pi * d) * 0.5 * (1.0 + window);
            }
            // The centre tap, when the position is (almost) a whole sample.
            const double dCentre = d1 - (halfTaps - 1);  // tap m = 16
            if (std::fabs(dCentre) < 1e-9)
                w[halfTaps - 1] = cutoff;
            if (std::fabs(dCentre - 1.0) < 1e-9)         // tap m = 17
                w[halfTaps] = cutoff;
            const float* x = work + firstIndex + 1;
            double acc[4] = { 0.0, 0.0, 0.0, 0.0 };
            for (int k = 0; k < 2 * halfTaps; k += 4)
                for (int q = 0; q < 4; ++q)
                    acc[q] += static_cast<double>(x[k + q]) * w[k + q];
            sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        }
        else if (mBegin <= mEnd)
        {
            sinceAnchor = -1;
            double d = t - static_cast<double>(jBase + mBegin);
            // sin(cutoff * pi * d) and the window's cos(pi * d / 16), stepped tap by tap.
            double s = std::sin(cutoff * pi * d);
            double c = std::cos(cutoff * pi * d);
            double ws = std::sin(pi * d / halfTaps);
            double wc = std::cos(pi * d / halfTaps);
            const float* x = work + firstIndex;
            for (int m = mBegin; m <= mEnd; ++m)
            {
                double weight;
                if (std::fabs(d) < 1e-9)
                    weight = cutoff;
                else if (std::fabs(d) > halfTaps)
                    weight = 0.0;
                else
                    weight = s / (pi * d) * 0.5 * (1.0 + wc);
                sum += static_cast<double>(x[m]) * weight;

                // d decreases by one: rotate both phases backwards by one step.
                const double s2 = s * cosStep - c * sinStep;
                c = c * cosStep + s * sinStep;
                s = s2;
                const double ws2 = ws * winCosStep - wc * winSinStep;
                wc = wc * winCosStep + ws * winSinStep;
                ws = ws2;
                d = t - static_cast<double>(jBase + m + 1);
            }
        }
        output[i] = static_cast<float>(sum);
    }

    const double tEnd = static_cast<double>(count) * rateRatio + fractionalPosition;
    fractionalPosition = tEnd - std::floor(tEnd);

    const std::int64_t keep = std::min<std::int64_t>(historyLength, total);
    historySamples.assign(workBuffer.begin() + (total - keep), workBuffer.end());
    return count;
}

} // namespace nelvaro
