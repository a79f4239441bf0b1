/*
 * Maps the slider linearly to t in [-1, 1], then returns the signed 12 × |t|^1.43, so a slider
 * value of 2.5 gives t 0.5 and about 4.45 dB.
 */
#include "app/components/strength_mapping.h"

#include <algorithm>
#include <cmath>

float strengthToDecibels (float sliderValue)
{
    const float x = std::clamp ((sliderValue + 5.0f) * 0.1f, 0.0f, 1.0f);
    const float t = 2.0f * x - 1.0f;
    const float magnitude = std::pow (std::abs (t), 1.43f) * 12.0f;
    return t < 0.0f ? -magnitude : magnitude;
}
