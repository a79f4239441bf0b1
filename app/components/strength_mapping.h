#pragma once

/** The strength slider's value (-5 "Light" to +5 "Strong") as the offset in dB
    that the engine adds to the threshold of every scheduled parameter set:
    -12 dB at -5, 0 dB in the middle, +12 dB at +5, along |t|^1.43 with
    t = (v + 5) / 5 - 1. Values outside the slider's range are clamped. */
float strengthToDecibels (float sliderValue);
