#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The flat slider style shared by the application's look and the results
    screen's slider look: a 4-pixel rounded track, the part left of the thumb
    in the accent colour, a 20-pixel accent thumb with a 6-pixel centre dot.
    Always drawn horizontally. */
struct FlatSliderColours
{
    juce::Colour track;
    juce::Colour centreDot;
};

void drawFlatLinearSlider (juce::Graphics&, int x, int y, int width, int height, float thumbPosition,
                           const FlatSliderColours& colours);

/** The framework's default slider layout with no text box. */
juce::Slider::SliderLayout flatSliderLayout (juce::LookAndFeel_V4& lookAndFeel, juce::Slider& slider);
