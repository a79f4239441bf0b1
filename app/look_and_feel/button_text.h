#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The button text of the pill and flat button looks: the given font, the
    button's textColourOffId colour whatever its toggle state, centred in the
    whole button, with an ellipsis when it does not fit. */
void drawCentredButtonText (juce::Graphics&, juce::TextButton&, const juce::Font&);
