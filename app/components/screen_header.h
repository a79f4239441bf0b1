#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The maker's logo text "corvane" and the product name "Nelvaro" at the top
    left of the drop zone and the processing screen, in the text colour. */
void drawLogoAndProductName (juce::Graphics&, const juce::Font& logoFont, const juce::Font& titleFont);
