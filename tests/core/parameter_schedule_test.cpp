/*
 * Tests the parameter schedule of SpectralProcessor, which stores parameter sets keyed by sample
 * position. It covers what add_parameters does with a duplicate position, what clear_parameters
 * removes and what it keeps, and how the static interpolate_parameters picks or blends the set in
 * force at a position. The tests read the public parameters and current_parameters members
 * directly. They also treat ParameterTimeline as a keyed container with at, size and empty.
 */
#include "core/spectral_engine.h"

#include <gtest/gtest.h>

#include "core/engine_test_support.h"

namespace nelvaro {
namespace {

// Value i becomes base + i, so every field differs from every other field, and sets built from
// different bases differ in every value. For example, filled(1.0f) gives 1, 2, 3 and so on.
// Writing through as_array reaches all num_parameters values.
ParameterSet filled(float base)
{
    ParameterSet p;
    float* a = p.as_array();
    for (std::size_t i = 0; i < num_parameters; ++i)
        a[i] = base + static_cast<float>(i);
    return p;
}

void expect_sets_equal(const ParameterSet& actual, const ParameterSet& expected)
{
    for (std::size_t i = 0; i < num_parameters; ++i)
        EXPECT_EQ(actual.as_array()[i], expected.as_array()[i]) << "value " << i;
}

TEST(ParameterSchedule, AddingAtAnOccupiedPositionKeepsTheFirstSet)
{
    SpectralProcessor p(44100, 3);
    p.add_parameters(1000, filled(1.0f));
    // The second add at an existing position is ignored rather than replacing the first, so the
    // size stays 1 and filled(1.0f) stays stored.
    p.add_parameters(1000, filled(50.0f));
    ASSERT_EQ(p.parameters.size(), 1u);
    expect_sets_equal(p.parameters.at(1000), filled(1.0f));
}

TEST(ParameterSchedule, EmptyScheduleKeepsTheCurrentSet)
{
    SpectralProcessor p(44100, 3);
    SpectralProcessor::Vector hop = SpectralProcessor::Vector::Zero(256), out;
    p.process_streaming(hop, out);
    // Without any entry, process_streaming leaves the value-initialised set unchanged.
    expect_sets_equal(p.current_parameters, ParameterSet{}); // all zero until something is scheduled

    p.add_parameters(0, filled(7.0f));
    p.process_streaming(hop, out);
    // Clearing empties the schedule but not current_parameters.
    p.clear_parameters();
    EXPECT_TRUE(p.parameters.empty());
    p.process_streaming(hop, out);
    expect_sets_equal(p.current_parameters, filled(7.0f)); // the last set stays in force
}

TEST(ParameterSchedule, InterpolationAtAndBetweenEntries)
{
    const ParameterSet a = filled(0.0f);
    const ParameterSet b = filled(100.0f);

    struct Case
    {
        std::int64_t position;
        // The two sentinel weights stand for the exact endpoints, so those cases need no
        // arithmetic.
        float weight_of_a; // -1: expect b exactly, 2: expect a exactly
    };
    ParameterTimeline two{{0, a}, {262144, b}};
    // Position 65536 lies a quarter of the way from 0 to 262144, giving 0.75 a + 0.25 b. Positions
    // at or past the last entry clamp to b.
    const Case cases[] = {{0, 2.0f}, {65536, 0.75f}, {131072, 0.5f}, {262144, -1.0f}, {300000, -1.0f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        // Starting from -999 + i makes any value the call fails to write show up.
        ParameterSet out = filled(-999.0f);
        SpectralProcessor::interpolate_parameters(two, c.position, out);
        if (c.weight_of_a == 2.0f)
            expect_sets_equal(out, a);
        else if (c.weight_of_a == -1.0f)
            expect_sets_equal(out, b);
        else
            for (std::size_t i = 0; i < num_parameters; ++i)
                EXPECT_FLOAT_EQ(out.as_array()[i], a.as_array()[i] * c.weight_of_a +
                                                       b.as_array()[i] * (1.0f - c.weight_of_a));
    }

    // A single entry is in force everywhere; an empty timeline leaves the set alone.
    ParameterTimeline one{{5000, b}};
    // Positions 0 and 4999 lie before the only entry and still get b. The value 1 << 40 checks a
    // position beyond 32 bits.
    for (std::int64_t pos : {std::int64_t{0}, std::int64_t{4999}, std::int64_t{5000}, std::int64_t{1} << 40})
    {
        ParameterSet out = a;
        SpectralProcessor::interpolate_parameters(one, pos, out);
        expect_sets_equal(out, b);
    }
    ParameterSet untouched = a;
    SpectralProcessor::interpolate_parameters(ParameterTimeline{}, 123, untouched);
    expect_sets_equal(untouched, a);
}

TEST(ParameterSchedule, ClearThenAddMakesTheNewSetTheOnlyOne)
{
    SpectralProcessor p(44100, 3);
    p.add_parameters(0, filled(1.0f));
    p.add_parameters(262144, filled(2.0f));
    p.clear_parameters();
    p.add_parameters(512, filled(3.0f));
    ASSERT_EQ(p.parameters.size(), 1u);
    SpectralProcessor::Vector hop = SpectralProcessor::Vector::Zero(256), out;
    p.process_streaming(hop, out);
    // After clear_parameters, the old entry at 0 is gone, so the lone entry at 512 applies even to
    // the hop at position 0.
    expect_sets_equal(p.current_parameters, filled(3.0f));
}

} // namespace
} // namespace nelvaro
