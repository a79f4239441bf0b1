/*
 * Tests the resampler that brings any input rate to the 44.1 kHz analysis rate. The tests cover
 * output counts and the fractional read position after a call, exact samples at half rate, unit
 * gain on constant input, history carried between calls, agreement with a tap-by-tap reference,
 * and identical continuation after skip() or a restored state. Each test passes caller-owned
 * buffers with a capacity to process() or skip().
 */
#include "pipeline/analysis/analysis_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using nelvaro::AnalysisResampler;

namespace {

// The converter written out tap by tap, one sine and one cosine per tap.
class ReferenceResampler
{
public:
    // ratio is input samples per output sample; cutoff is scaled down to 1/ratio only when
    // downsampling, e.g. 44100/48000 = 0.91875 at 48 kHz, so the sinc also low-passes below the
    // new Nyquist.
    explicit ReferenceResampler(int inputRate)
        : ratio(inputRate / 44100.0), cutoff(ratio > 1.0 ? 1.0 / ratio : 1.0), history(32, 0.0f)
    {
    }

    int process(const float* input, int n, float* output, int capacity)
    {
        const double pi = 3.141592653589793;
        // Enough outputs to reach the end of the input from the current fractional position,
        // capped at capacity; with n = 0 and a nonzero position this can still be one or more
        // outputs.
        const int count = static_cast<int>(std::min<double>(capacity, std::ceil((n + position) / ratio)));
        std::vector<float> work(history);
        work.insert(work.end(), input, input + n);
        // work holds the 32 kept samples followed by the new input, so input index j lives at
        // work[32 + j] and j may go down to -32.
        const long H = 32;
        for (int i = 0; i < count; ++i)
        {
            // Output i sits at time t in input samples; its 33 taps run from floor(t) - 16 to
            // floor(t) + 16, and taps past the input's end are skipped rather than waited for.
            const double t = i * ratio + position;
            const long j0 = static_cast<long>(std::floor(t)) - 16;
            double sum = 0.0;
            for (long j = j0; j <= j0 + 32; ++j)
            {
                const long k = H + j;
                if (k < 0 || k >= H + n)
                    continue;
                const double d = t - j;
                // A Hann-windowed sinc over ±16 samples; at d = 0 the limit of
                // sin(cutoff·π·d)/(π·d) is cutoff itself.
                double w;
                if (std::fabs(d) < 1e-9)
                    w = cutoff;
                else if (std::fabs(d) > 16)
                    w = 0;
                else
                    w = std::sin(cutoff * pi * d) / (pi * d) * 0.5 * (1 + std::cos(pi * d / 16));
                sum += static_cast<double>(work[static_cast<std::size_t>(k)]) * w;
            }
            output[i] = static_cast<float>(sum);
        }
        // Only the fraction is kept. At 48 kHz with 262144 outputs, tEnd = 262144·160/147 =
        // 285326.8027…, so the next call starts 0.80272 past its first sample.
        const double tEnd = count * ratio + position;
        position = tEnd - std::floor(tEnd);
        // The last 32 samples of history plus input become the left context of the next call,
        // including when n < 32.
        history.assign(work.end() - 32, work.end());
        return count;
    }

    double ratio, cutoff, position = 0.0;
    std::vector<float> history;
};

// Deterministic uniform noise in [-1, 1), so each seed gives the same input on every run.
std::vector<float> noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v)
        x = dist(rng);
    return v;
}

} // namespace

TEST(AnalysisResampler, RatesCutoffsAndPositionsOfAFullBlock)
{
    struct Case
    {
        int rate;
        int n;
        double ratio, cutoff, position;
    };
    // Expected values follow from ratio = rate/44100, e.g. 96000: 262144·2.17687… = 570653.605…,
    // leaving 0.60544; at 22050 the ratio 0.5 lands exactly on a sample.
    const Case cases[] = {
        { 48000, 285327, 1.08843537414966, 0.91875, 0.80272108843537 },
        { 96000, 570654, 96000.0 / 44100.0, 0.459375, 0.60544217687 },
        { 22050, 131072, 0.5, 1.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        AnalysisResampler r(c.rate);
        EXPECT_NEAR(r.getRateRatio(), c.ratio, 1e-13) << c.rate;
        EXPECT_DOUBLE_EQ(r.getCutoff(), c.cutoff) << c.rate;
        std::vector<float> in(static_cast<std::size_t>(c.n), 0.1f), out(262144);
        EXPECT_EQ(r.process(in.data(), c.n, out.data(), 262144), 262144) << c.rate;
        EXPECT_NEAR(r.getFractionalPosition(), c.position, 1e-8) << c.rate;
    }
}

TEST(AnalysisResampler, HalfRateKeepsTheInputOnEvenOutputs)
{
    AnalysisResampler r(22050);
    const auto in = noise(131072, 1);
    std::vector<float> out(262144);
    ASSERT_EQ(r.process(in.data(), 131072, out.data(), 262144), 262144);
    EXPECT_EQ(r.getFractionalPosition(), 0.0);
    // Even outputs fall on whole input samples, where the centre tap weighs 1 and every other tap
    // sits on a zero of sin(π·d).
    for (int i = 0; i < 262144; i += 2)
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], in[static_cast<std::size_t>(i / 2)], 1e-6f) << i;
}

TEST(AnalysisResampler, ConstantInputStaysNearOneAwayFromTheEdges)
{
    AnalysisResampler r(48000);
    std::vector<float> in(285327, 1.0f), out(262144);
    ASSERT_EQ(r.process(in.data(), 285327, out.data(), 262144), 262144);
    for (int i = 100; i < 262144 - 100; ++i)
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], 1.0f, 0.01f) << i;
    // Left context of zeros on the very first call, and taps past the input's
    // end missing: the outputs at both ends leave 1.0.
    EXPECT_LT(out[0], 0.98f);
    // The last output at t ≈ 285325.7 loses the taps beyond index 285326.
    EXPECT_GT(std::fabs(out.back() - 1.0f), 0.02f);
}

TEST(AnalysisResampler, HistoryAndPositionCarryToTheNextChannel)
{
    const auto left = noise(285327, 2), right = noise(285327, 3);
    std::vector<float> out(262144), fresh(262144);
    AnalysisResampler shared(48000);
    shared.process(left.data(), 285327, out.data(), 262144);
    shared.process(right.data(), 285327, out.data(), 262144);
    AnalysisResampler alone(48000);
    alone.process(right.data(), 285327, fresh.data(), 262144);
    // The second call starts from the left channel's last 32 samples and position 0.80272, not
    // from zeros and 0.
    EXPECT_NE(out[0], fresh[0]);
}

// The converter steps each tap's sine and window phase instead of calling
// sin and cos per tap; outputs must agree to single-precision rounding.
TEST(AnalysisResampler, MatchesTheTapByTapFormAcrossCallsAndRates)
{
    for (int rate : { 8000, 22050, 32000, 48000, 88200, 96000, 192000 })
    {
        AnalysisResampler fast(rate);
        ReferenceResampler ref(rate);
        // Uneven call sizes, including tiny and empty ones, several channels in turn.
        for (int n : { 4001, 0, 1, 17, 33, 12345, 4096 })
        {
            const auto in = noise(n, static_cast<unsigned>(rate + n));
            std::vector<float> a(40000), b(40000);
            const int na = fast.process(in.data(), n, a.data(), 40000);
            const int nb = ref.process(in.data(), n, b.data(), 40000);
            ASSERT_EQ(na, nb) << rate << " " << n;
            for (int i = 0; i < na; ++i)
            {
                // At most one unit in the last place apart (or 1e-12 near zero).
                const float x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i)];
                // Spacing between |y| and the next float above it, i.e. one unit in the last place
                // at y's magnitude.
                const float ulp = std::nextafter(std::fabs(y), INFINITY) - std::fabs(y);
                ASSERT_LE(std::fabs(x - y), std::max(ulp, 1e-12f)) << rate << " " << n << " " << i << " " << x << " " << y;
            }
            ASSERT_DOUBLE_EQ(fast.getFractionalPosition(), ref.position) << rate << " " << n;
        }
    }
}

TEST(AnalysisResampler, CapacityLimitsTheOutput)
{
    AnalysisResampler r(48000);
    std::vector<float> in(1000, 0.5f), out(10, -9.0f);
    EXPECT_EQ(r.process(in.data(), 1000, out.data(), 5), 5);
    // Nothing is written past the capacity.
    EXPECT_EQ(out[5], -9.0f);
    EXPECT_EQ(r.process(in.data(), 0, out.data(), 0), 0);
}

// A resampler started from the state another one reached, or moved on by
// skip() instead of process(), continues exactly as the one that processed
// everything: the analysis hands each channel block its starting state.
TEST(AnalysisResampler, SkippedAndRestoredStatesContinueExactly)
{
    for (int rate : { 48000, 22050, 96000 })
    {
        AnalysisResampler all(rate), skipping(rate);
        std::vector<float> out(50000), expected(50000), got(50000);
        // Calls of several sizes, shorter and longer than the history.
        for (int n : { 20000, 7, 31, 32, 33, 30001 })
        {
            const auto in = noise(n, static_cast<unsigned>(rate + 7 * n));
            // skip() must return the count process() would, and leave the same history and
            // position without producing samples.
            ASSERT_EQ(skipping.skip(in.data(), n, 40000), all.process(in.data(), n, out.data(), 40000)) << n;
            ASSERT_EQ(skipping.getState().history, all.getState().history) << rate << " " << n;
            ASSERT_EQ(skipping.getFractionalPosition(), all.getFractionalPosition()) << rate << " " << n;
        }
        const auto next = noise(12345, 99);
        AnalysisResampler restored(rate);
        restored.setState(skipping.getState());
        const int a = all.process(next.data(), 12345, expected.data(), 50000);
        const int b = restored.process(next.data(), 12345, got.data(), 50000);
        ASSERT_EQ(a, b);
        EXPECT_EQ(std::vector<float>(expected.begin(), expected.begin() + a), std::vector<float>(got.begin(), got.begin() + b))
            << rate;
    }
}
