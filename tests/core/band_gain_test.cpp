#include "core/spectral_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine_test_support.h"

namespace nelvaro {
namespace {

using Vector = SpectralProcessor::Vector;

// A flat spectrum puts every band at the same level (the analysis columns are
// weighted means).
Vector flat_spectrum_at_db(float level_db)
{
    return Vector::Constant(513, std::pow(10.0f, level_db / 20.0f));
}

ParameterSet expander_set(float threshold, float knee, float ratio)
{
    ParameterSet p = test::default_set();
    p.noise_profile_db.fill(threshold);
    p.threshold_db = 0.0f;
    p.knee_db = knee;
    p.ratio = ratio;
    return p;
}

TEST(BandGains, ExpanderRegions)
{
    struct Case
    {
        float level_db, output_db, target_db;
    };
    // Threshold -20 dB, knee 10 dB, ratio 2.
    const Case cases[] = {
        {-10.0f, -10.0f, 0.0f},    // above the knee
        {-15.0f, -15.0f, 0.0f},    // upper knee edge
        {-20.0f, -21.25f, -1.25f}, // inside the knee
        {-25.0f, -30.0f, -5.0f},   // lower knee edge
        {-30.0f, -40.0f, -10.0f},  // below the knee
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level_db);
        SpectralProcessor p(44100, 3);
        p.compute_band_gains(flat_spectrum_at_db(c.level_db), expander_set(-20.0f, 10.0f, 2.0f));
        for (int b = 0; b < 27; ++b)
        {
            EXPECT_NEAR(p.band_level_db[b], c.level_db, 1e-4f) << "band " << b;
            EXPECT_NEAR(p.band_threshold_db[b], -20.0f, 0.0f);
            EXPECT_NEAR(p.band_output_db[b], c.output_db, 2e-4f) << "band " << b;
            EXPECT_NEAR(p.band_target_db[b], c.target_db, 2e-4f) << "band " << b;
        }
    }
}

TEST(BandGains, SmoothingCoefficients)
{
    const float frame_rate = 44100.0f * 0.00390625f;
    EXPECT_NEAR(SpectralProcessor::smoothing_coefficient(1000.0f, frame_rate), 0.98732615f, 1e-7f);
    EXPECT_NEAR(SpectralProcessor::smoothing_coefficient(20.0f, frame_rate), 0.52848375f, 1e-7f);
    EXPECT_EQ(SpectralProcessor::smoothing_coefficient(0.0f, frame_rate), 0.0f);
    // Negative or invalid times would give a coefficient above 1 (divergence): no smoothing instead.
    EXPECT_EQ(SpectralProcessor::smoothing_coefficient(-0.0f, frame_rate), 0.0f);
    EXPECT_EQ(SpectralProcessor::smoothing_coefficient(-20.0f, frame_rate), 0.0f);
    EXPECT_EQ(SpectralProcessor::smoothing_coefficient(std::numeric_limits<float>::quiet_NaN(), frame_rate), 0.0f);
}

TEST(BandGains, AttackAndReleaseMoveTheGainOneFrame)
{
    // Attack: gain 0 dB, target -10 dB (level -30 dB, threshold -20, no knee
    // effect at that distance, ratio 2), 1000 ms.
    {
        SpectralProcessor p(44100, 3);
        ParameterSet s = expander_set(-20.0f, 10.0f, 2.0f);
        p.compute_band_gains(flat_spectrum_at_db(-30.0f), s);
        for (int b = 0; b < 27; ++b)
            EXPECT_NEAR(p.band_gain_db[b], -0.12674f, 1e-4f);
    }
    // Release: gain -10 dB, target 0 dB (level above the knee), 20 ms.
    {
        SpectralProcessor p(44100, 3);
        p.band_gain_db.fill(-10.0f);
        p.compute_band_gains(flat_spectrum_at_db(-10.0f), expander_set(-20.0f, 10.0f, 2.0f));
        for (int b = 0; b < 27; ++b)
            EXPECT_NEAR(p.band_gain_db[b], -5.2848375f, 1e-4f);
    }
    // Equal target and gain: unchanged.
    {
        SpectralProcessor p(44100, 3);
        p.band_gain_db.fill(-10.0f);
        p.compute_band_gains(flat_spectrum_at_db(-30.0f), expander_set(-20.0f, 10.0f, 2.0f));
        for (int b = 0; b < 27; ++b)
            EXPECT_NEAR(p.band_gain_db[b], -10.0f, 2e-4f);
    }
}

TEST(BandGains, SilenceWithTheDefaultSet)
{
    SpectralProcessor p(44100, 3);
    ParameterSet s = test::default_set();
    s.attack_ms = 0.0f; // take the target at once
    p.compute_band_gains(Vector::Zero(513), s);
    for (int b = 0; b < 27; ++b)
    {
        EXPECT_NEAR(p.band_level_db[b], -240.0f, 1e-3f);
        EXPECT_NEAR(p.band_target_db[b], -1620.0f, 1e-2f);
        EXPECT_NEAR(p.band_gain_db[b], -1620.0f, 1e-2f);
    }
    // Very loud bands are limited to 20 log10(160).
    p.compute_band_gains(Vector::Constant(513, 1e6f), s);
    for (int b = 0; b < 27; ++b)
        EXPECT_NEAR(p.band_level_db[b], 44.0824f, 1e-3f);
}

TEST(BandGains, ZeroKneeExactlyAtTheThresholdGivesZeroTarget)
{
    SpectralProcessor probe(44100, 3);
    const Vector mags = flat_spectrum_at_db(-20.0f);
    probe.compute_band_gains(mags, expander_set(0.0f, 0.0f, 4.0f));

    ParameterSet s = expander_set(0.0f, 0.0f, 4.0f);
    for (int b = 0; b < 27; ++b)
        s.noise_profile_db[b] = probe.band_level_db[b]; // threshold == level exactly
    SpectralProcessor p(44100, 3);
    p.compute_band_gains(mags, s);
    for (int b = 0; b < 27; ++b)
    {
        EXPECT_EQ(p.band_level_db[b], p.band_threshold_db[b]);
        EXPECT_EQ(p.band_output_db[b], p.band_level_db[b]) << "band " << b;
        EXPECT_EQ(p.band_target_db[b], 0.0f) << "band " << b;
        EXPECT_EQ(p.band_gain_db[b], 0.0f) << "band " << b;
    }
    // A hair below the threshold the lower piece takes over, a hair above the upper one.
    for (int b = 0; b < 27; ++b)
        s.noise_profile_db[b] = probe.band_level_db[b] + 1.0f;
    p.compute_band_gains(mags, s);
    for (int b = 0; b < 27; ++b)
        EXPECT_NEAR(p.band_target_db[b], -3.0f, 1e-4f);
}

TEST(BandGains, NegativeTimesDoNotDiverge)
{
    SpectralProcessor p(44100, 3);
    ParameterSet s = expander_set(-20.0f, 10.0f, 2.0f);
    s.attack_ms = -5.0f;
    s.release_ms = -5.0f;
    for (int frame = 0; frame < 400; ++frame)
    {
        // Alternate between a target of -10 dB and 0 dB.
        p.compute_band_gains(flat_spectrum_at_db(frame % 2 == 0 ? -30.0f : -10.0f), s);
        for (int b = 0; b < 27; ++b)
        {
            ASSERT_TRUE(std::isfinite(p.band_gain_db[b]));
            ASSERT_NEAR(p.band_gain_db[b], p.band_target_db[b], 1e-4f) << "frame " << frame;
        }
    }
}

TEST(BandGains, BinGainsAndOutputGain)
{
    SpectralProcessor p(44100, 3);
    ParameterSet s = test::default_set();
    s.output_gain_db = 6.0f;
    std::array<float, num_bands> gains;
    gains.fill(-20.0f);
    const Vector mags = Vector::LinSpaced(513, 0.5f, 2.0f);
    p.apply_bin_gains(gains, mags, s);
    const float g6 = std::pow(10.0f, 0.3f);
    for (int k = 0; k < 513; ++k)
    {
        // Bins 511 and 512 belong to no band: 0 dB from the bands, the output gain only.
        const float band_factor = k >= 511 ? 1.0f : 0.1f;
        EXPECT_NEAR(p.bin_gain_db[k], k >= 511 ? 0.0f : -20.0f, 1e-4f) << "bin " << k;
        EXPECT_NEAR(p.output_magnitude[k], mags[k] * band_factor * g6, 1e-5f * mags[k] * g6) << "bin " << k;
    }
    EXPECT_NEAR(g6, 1.9952623f, 1e-6f);

    // compute_gains applies the band gains to the same magnitudes.
    Vector out;
    SpectralProcessor q(44100, 3);
    s.output_gain_db = 0.0f;
    q.compute_gains(mags, out, s);
    ASSERT_EQ(out.size(), 513);
    for (int k = 0; k < 513; ++k)
        EXPECT_FLOAT_EQ(out[k], q.bin_gain[k] * mags[k]);
}

} // namespace
} // namespace nelvaro
