/*
 * Draws a text button's label in the caller's font and its off-state colour, centred over the
 * whole button.
 */
#include "app/look_and_feel/button_text.h"

void drawCentredButtonText (juce::Graphics& g, juce::TextButton& button, const juce::Font& font)
{
    g.setFont (font);
    g.setColour (button.findColour (juce::TextButton::textColourOffId));
    g.drawText (button.getButtonText(), 0, 0, button.getWidth(), button.getHeight(), juce::Justification::centred,
                true);
}
