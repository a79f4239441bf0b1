/*
 * Checks the default controller: its fixed parameter set, how predict shifts that set by the gain
 * and the threshold offset, and that it keeps no state. Each test makes a fresh controller with
 * make_default_controller and compares every field through expect_set.
 */
#include "core/controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace nelvaro {
namespace {

// Compares with exact float equality, so every value must come out bit-equal, and every band of
// the noise profile must hold the same value.
void expect_set(const ParameterSet& p, float band_db, float attack, float release, float knee,
                float threshold, float ratio, float output_gain)
{
    for (float v : p.noise_profile_db)
        EXPECT_EQ(v, band_db);
    EXPECT_EQ(p.attack_ms, attack);
    EXPECT_EQ(p.release_ms, release);
    EXPECT_EQ(p.knee_db, knee);
    EXPECT_EQ(p.threshold_db, threshold);
    EXPECT_EQ(p.ratio, ratio);
    EXPECT_EQ(p.output_gain_db, output_gain);
}

TEST(DefaultController, DefaultSet)
{
    expect_set(default_parameter_set(), -60.0f, 1000.0f, 20.0f, 32.0f, 0.0f, 10.0f, 0.0f);
}

TEST(DefaultController, SubtractsTheGainFromTheProfileOnly)
{
    auto c = make_default_controller();
    ASSERT_NE(c, nullptr);
    std::vector<float> block(model_input_size, 0.25f);
    expect_set(c->predict(block.data(), 1, 0.0f), -60.0f, 1000.0f, 20.0f, 32.0f, 0.0f, 10.0f, 0.0f);
    expect_set(c->predict(block.data(), 1, 12.0f), -72.0f, 1000.0f, 20.0f, 32.0f, 0.0f, 10.0f, 0.0f);
    // A null block is accepted, and a gain of -40 gives -60 + 40 = -20 in each band.
    expect_set(c->predict(nullptr, 1, -40.0f), -20.0f, 1000.0f, 20.0f, 32.0f, 0.0f, 10.0f, 0.0f);
}

TEST(DefaultController, ThresholdOffsetMovesOnlyTheThreshold)
{
    auto c = make_default_controller();
    c->set_threshold_offset(3.0f);
    // The offset of 3 lands on the threshold (0 + 3), while the gain of 6 gives a profile of -60 -
    // 6 = -66.
    expect_set(c->predict(nullptr, 1, 6.0f), -66.0f, 1000.0f, 20.0f, 32.0f, 3.0f, 10.0f, 0.0f);
    c->set_threshold_offset(-1.5f);
    // The new offset replaces the old one: the threshold is -1.5, not 3 - 1.5.
    expect_set(c->predict(nullptr, 1, 0.0f), -60.0f, 1000.0f, 20.0f, 32.0f, -1.5f, 10.0f, 0.0f);
}

TEST(DefaultController, HasNoState)
{
    auto c = make_default_controller();
    EXPECT_EQ(c->input_size(), 262144);
    EXPECT_TRUE(c->get_state().empty());
    EXPECT_TRUE(c->set_state({}));
    // Any bytes are accepted and reported as success, yet nothing is kept.
    EXPECT_TRUE(c->set_state({1, 2, 3, 4, 5}));
    c->reset_state();
    EXPECT_TRUE(c->get_state().empty());
}

} // namespace
} // namespace nelvaro
