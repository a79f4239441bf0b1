#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Rounded pill-shaped buttons that grow while the mouse rests on them.

    The growth follows the button's component property "hoverAnim" (0 at rest,
    1 fully hovered; absent counts as 0), which the hosting component eases
    from a timer with updatePillHover. At 0 the pill lies 4 pixels inside the
    button, at 1 it fills it. A pressed pill is drawn darker; a pill holding
    the keyboard focus gets a white outline. */
class PillButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    PillButtonLookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;

    /** The font of the button text; the default sans-serif at height 14 until
        the host assigns another. */
    juce::Font font;
};

/** The name of the pill buttons' hover property. */
inline const juce::Identifier hoverAnimProperty { "hoverAnim" };

/** What one tick of updatePillHover did to "hoverAnim". */
enum class PillHoverChange
{
    none, // it rests at its target
    step, // it moved a fifth of the way
    snap  // it was within 0.01 and was set to its target
};

/** One timer tick of a pill button's hover easing: moves "hoverAnim" a fifth of
    the way towards 1 (mouse over the button itself) or 0, snapping once
    within 0.01, and repaints the button after every change. A value at its
    target is left alone. A host that repaints more than the button for the
    easing does so only for a step: the snap moves the pill by less than a
    tenth of a pixel. */
PillHoverChange updatePillHover (juce::Button& button);
