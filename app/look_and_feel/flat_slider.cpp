/*
 * Paints the flat slider's track, filled part and thumb in the caller's colours, and gives the
 * matching layout with the text box removed.
 */
#include "app/look_and_feel/flat_slider.h"

#include "app/look_and_feel/palette.h"

void drawFlatLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float thumbPosition,
                           const FlatSliderColours& colours)
{
    constexpr float trackHeight = 4.0f;
    // Centres the 4-pixel track vertically: with y 10 and height 24 the track starts at 20, and
    // the thumb's centre lies at 22.
    const float trackY = (float) y + (float) (height - 4) * 0.5f;

    g.setColour (colours.track);
    g.fillRoundedRectangle ((float) x, trackY, (float) width, trackHeight, 2.0f);

    if (thumbPosition - (float) x > 0.0f)
    {
        g.setColour (palette::accent);
        g.fillRoundedRectangle ((float) x, trackY, thumbPosition - (float) x, trackHeight, 2.0f);
    }

    const float centreY = trackY + 2.0f;

    g.setColour (palette::accent);
    g.fillEllipse (thumbPosition - 10.0f, centreY - 10.0f, 20.0f, 20.0f);

    g.setColour (colours.centreDot);
    g.fillEllipse (thumbPosition - 3.0f, centreY - 3.0f, 6.0f, 6.0f);
}

juce::Slider::SliderLayout flatSliderLayout (juce::LookAndFeel_V4& lookAndFeel, juce::Slider& slider)
{
    // The V2 layout is called by qualified name, which skips virtual dispatch; a look whose
    // getSliderLayout override calls this function would otherwise recurse.
    auto layout = lookAndFeel.juce::LookAndFeel_V2::getSliderLayout (slider);
    layout.textBoxBounds = {};
    return layout;
}
