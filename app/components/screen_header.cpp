/*
 * Draws two fixed lines of text at fixed spots near the top left in the palette's text colour, the
 * first in the logo font and the second in the title font.
 */
#include "app/components/screen_header.h"

#include "app/look_and_feel/palette.h"

void drawLogoAndProductName (juce::Graphics& g, const juce::Font& logoFont, const juce::Font& titleFont)
{
    g.setColour (palette::text);
    g.setFont (logoFont);
    g.drawText ("corvane", juce::Rectangle<float> (48.0f, 48.0f, 300.0f, 40.0f), juce::Justification::centredLeft,
                true);
    g.setFont (titleFont);
    g.drawText ("Nelvaro", juce::Rectangle<float> (48.0f, 123.0f, 500.0f, 100.0f), juce::Justification::centredLeft,
                true);
}
