#pragma once

#include <juce_graphics/juce_graphics.h>

/** The colours shared by the screens, overlays and dialogs. */
namespace palette
{
inline const juce::Colour windowBackground { 0xff242628 };
inline const juce::Colour dialogPanel { 0xff1c1e20 };
inline const juce::Colour accent { 0xffff2055 };
inline const juce::Colour text { 0xfff8f6f4 };
inline const juce::Colour secondaryText { 0x99f8f6f4 }; // text at alpha 0x99
inline const juce::Colour tertiaryText { 0x66f8f6f4 };  // text at alpha 0x66
inline const juce::Colour buttonFill { 0x33ffffff };    // translucent white
} // namespace palette
