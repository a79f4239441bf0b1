#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A borderless button that shows only a faint white wash while it is
    hovered, pressed or toggled on; its text is drawn centred in font. */
class FlatButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FlatButtonLookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;

    /** The font of the button text; the default sans-serif at height 14 until
        the host assigns another. */
    juce::Font font;
};
