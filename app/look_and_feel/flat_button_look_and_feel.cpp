/*
 * Gives a button no background at rest and a faint translucent white fill over its whole bounds
 * while it is hovered, pressed or toggled on. The text goes to the shared centred-text helper with
 * this object's font.
 */
#include "app/look_and_feel/flat_button_look_and_feel.h"

#include "app/look_and_feel/button_text.h"

FlatButtonLookAndFeel::FlatButtonLookAndFeel() : font (14.0f) {}

void FlatButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                  bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    if (! shouldDrawButtonAsHighlighted && ! shouldDrawButtonAsDown && ! button.getToggleState())
        return;

    g.setColour (juce::Colour (0x1affffff));
    g.fillRect (0, 0, button.getWidth(), button.getHeight());
}

void FlatButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredButtonText (g, button, font);
}
