#include "core/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nelvaro {
namespace {

std::vector<float> sine(int count, int sample_rate, double amplitude, double frequency = 997.0)
{
    const double pi = 3.14159265358979323846;
    std::vector<float> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        s[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * pi * frequency * i / sample_rate));
    return s;
}

float gain(const std::vector<float>& s, int sample_rate)
{
    return compute_loudness_gain_db(s.data(), static_cast<int>(s.size()), sample_rate);
}

TEST(Loudness, EmptyInputMeasuresNothing)
{
    EXPECT_EQ(compute_loudness_gain_db(nullptr, 0, 44100), 0.0f);
    const float one = 0.5f;
    EXPECT_EQ(compute_loudness_gain_db(&one, 0, 48000), 0.0f);
}

TEST(Loudness, SilenceGetsTheLargestGain)
{
    EXPECT_EQ(gain(std::vector<float>(262144, 0.0f), 44100), 40.0f); // every block gated
    EXPECT_EQ(gain(std::vector<float>(1000, 0.0f), 48000), 40.0f);   // short path, limited
}

struct SineCase
{
    int sample_rate;
    double amplitude;
    float expected_db;
};

class LoudnessSine : public ::testing::TestWithParam<SineCase>
{
};

TEST_P(LoudnessSine, MeasuresA997HzSine)
{
    const SineCase c = GetParam();
    EXPECT_NEAR(gain(sine(262144, c.sample_rate, c.amplitude), c.sample_rate), c.expected_db, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Rates, LoudnessSine,
                         ::testing::Values(SineCase{48000, 1.0, -28.96f},
                                           SineCase{48000, 0.1, -8.96f},
                                           SineCase{44100, 1.0, -28.95f},
                                           SineCase{44100, 0.1, -8.95f},
                                           // computed coefficients; K-weighting is
                                           // rate-independent at 1 kHz
                                           SineCase{32000, 1.0, -28.96f}));

TEST(Loudness, LimitsTheGain)
{
    // +9 LUFS: the gain would be -41 dB
    EXPECT_EQ(gain(sine(262144, 48000, 4.0), 48000), -40.0f);
    // short input at about -75 LUFS, not gated: +43 dB limited to +40
    EXPECT_EQ(gain(sine(1000, 48000, 1.6e-4), 48000), 40.0f);
}

TEST(Loudness, OneFullBlockIsGatedButOneSampleLessIsNot)
{
    // about -71 LUFS: below the absolute gate, so a gated measurement finds
    // nothing (+40), while the ungated short path measures it (about +39).
    const std::vector<float> quiet = sine(17640, 44100, 4.0e-4);
    EXPECT_EQ(gain(quiet, 44100), 40.0f);
    const float short_gain = compute_loudness_gain_db(quiet.data(), 17639, 44100);
    EXPECT_GT(short_gain, 38.0f);
    EXPECT_LT(short_gain, 39.9f);
}

TEST(Loudness, RelativeGateIgnoresQuietPassages)
{
    // First half at full scale, second half 40 dB lower (above the absolute
    // gate, below the relative one): the result is close to the loud part's.
    std::vector<float> s = sine(262144, 48000, 1.0);
    for (size_t i = s.size() / 2; i < s.size(); ++i)
        s[i] *= 0.01f;
    // Blocks straddling the change still count, hence the wider tolerance;
    // without the relative gate the quiet half would pull it to about -26 dB.
    EXPECT_NEAR(gain(s, 48000), -28.96f, 0.5f);
}

TEST(Loudness, TablesAtTheTwoCommonRates)
{
    const KWeightingCoefficients at44 = k_weighting_coefficients(44100);
    const KWeightingCoefficients expected44 = {1.53090959, -2.65116903, 1.16916686, -1.66375011,
                                               0.71265753, 0.99460781, -1.98921562, 0.99460781,
                                               -1.98920104, 0.9892302};
    EXPECT_EQ(at44, expected44);
    const KWeightingCoefficients at48 = k_weighting_coefficients(48000);
    const KWeightingCoefficients expected48 = {1.53512485, -2.69169618, 1.19839281, -1.69065929,
                                               0.73248077, 0.99480702, -1.98961404, 0.99480702,
                                               -1.98958709, 0.989641};
    EXPECT_EQ(at48, expected48);

    // The shelving stage's formula lands close to the 48 kHz table; the
    // high-pass stage's formula uses a Q of 1/sqrt(2) and so differs more.
    const KWeightingCoefficients near48 = k_weighting_coefficients(48001);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(near48[i], expected48[i], 1e-3) << "coefficient " << i;
    for (size_t i = 5; i < 10; ++i)
        EXPECT_NEAR(near48[i], expected48[i], 5e-3) << "coefficient " << i;
}

TEST(Loudness, ComputedStagesHaveTheKWeightingShape)
{
    // Magnitude response of the two stages at 32 kHz.
    const KWeightingCoefficients c = k_weighting_coefficients(32000);
    auto magnitude_db = [&](double hz) {
        const double pi = 3.14159265358979323846;
        const double w = 2.0 * pi * hz / 32000.0;
        auto stage = [&](size_t o) {
            const double nr = c[o] + c[o + 1] * std::cos(w) + c[o + 2] * std::cos(2 * w);
            const double ni = -(c[o + 1] * std::sin(w) + c[o + 2] * std::sin(2 * w));
            const double dr = 1.0 + c[o + 3] * std::cos(w) + c[o + 4] * std::cos(2 * w);
            const double di = -(c[o + 3] * std::sin(w) + c[o + 4] * std::sin(2 * w));
            return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
        };
        return 20.0 * std::log10(stage(0) * stage(5));
    };
    EXPECT_NEAR(magnitude_db(997.0), 0.69, 0.05);
    EXPECT_NEAR(magnitude_db(10000.0), 4.0, 0.1);
    EXPECT_LT(magnitude_db(10.0), -15.0);
}

TEST(Loudness, BiquadIsDirectFormOneAndCarriesItsState)
{
    // y[n] = x[n] + 0.5 x[n-1] + 0.25 y[n-1] on an impulse
    std::vector<double> v = {1.0, 0.0, 0.0, 0.0};
    BiquadState state{};
    apply_biquad(v.data(), 4, 1.0, 0.5, 0.0, -0.25, 0.0, state);
    EXPECT_DOUBLE_EQ(v[0], 1.0);
    EXPECT_DOUBLE_EQ(v[1], 0.75);
    EXPECT_DOUBLE_EQ(v[2], 0.1875);
    EXPECT_DOUBLE_EQ(v[3], 0.046875);
    EXPECT_EQ(state, (BiquadState{0.0, 0.0, 0.046875, 0.1875}));

    // Two calls with the state carried equal one call over the whole block.
    const KWeightingCoefficients c = k_weighting_coefficients(44100);
    std::vector<float> s = sine(1000, 44100, 0.7, 3000.0);
    std::vector<double> whole(s.begin(), s.end()), split(s.begin(), s.end());
    BiquadState a{}, b{};
    apply_biquad(whole.data(), 1000, c[0], c[1], c[2], c[3], c[4], a);
    apply_biquad(split.data(), 300, c[0], c[1], c[2], c[3], c[4], b);
    apply_biquad(split.data() + 300, 700, c[0], c[1], c[2], c[3], c[4], b);
    EXPECT_EQ(whole, split);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace nelvaro
