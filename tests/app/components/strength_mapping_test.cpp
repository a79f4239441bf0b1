/*
 * Checks strengthToDecibels against a table of slider values within 0.0005 dB, including values
 * outside -5 to 5 that clamp to ±12.
 */
#include "app/components/strength_mapping.h"

#include <gtest/gtest.h>

TEST (StrengthToDecibels, FollowsTheCurveFromLightOverRegularToStrong)
{
    struct Case
    {
        float value, decibels;
    };

    // The table is odd-symmetric: for example, 2.5 gives 4.454 and -2.5 gives -4.454.
    const Case cases[] = {
        { -5.0f, -12.0f },  { -4.0f, -8.722f }, { -3.0f, -5.780f }, { -2.5f, -4.454f },
        { -2.0f, -3.237f }, { -1.0f, -1.201f }, { 0.0f, 0.0f },     { 1.0f, 1.201f },
        { 2.0f, 3.237f },   { 2.5f, 4.454f },   { 3.0f, 5.780f },   { 4.0f, 8.722f },
        { 5.0f, 12.0f },    { -7.0f, -12.0f },  { 9.0f, 12.0f }, // clamped to the slider's range
    };

    for (const auto& c : cases)
        EXPECT_NEAR (strengthToDecibels (c.value), c.decibels, 0.0005f) << c.value;

    // The ends and the middle are exact.
    EXPECT_EQ (strengthToDecibels (-5.0f), -12.0f);
    EXPECT_EQ (strengthToDecibels (0.0f), 0.0f);
    EXPECT_EQ (strengthToDecibels (5.0f), 12.0f);
}
