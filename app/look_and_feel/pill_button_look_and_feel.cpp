/*
 * Draws pill buttons whose size follows an eased hover value stored per button in the component's
 * properties, and advances that value by one timer tick. drawButtonBackground only reads the
 * property, while updatePillHover writes it and repaints. The host must therefore keep calling
 * updatePillHover for the pill to grow or shrink.
 */
#include "app/look_and_feel/pill_button_look_and_feel.h"

#include "app/look_and_feel/button_text.h"

#include <cmath>

PillButtonLookAndFeel::PillButtonLookAndFeel() : font (14.0f) {}

void PillButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                  const juce::Colour& backgroundColour,
                                                  bool /*shouldDrawButtonAsHighlighted*/, bool shouldDrawButtonAsDown)
{
    const float h = (float) button.getProperties().getWithDefault (hoverAnimProperty, 0.0);
    const float grow = 4.0f * h;

    const float left = 4.0f - grow;
    // At hoverAnim 0.5 on a 100 by 40 button, grow is 2: the pill starts at 2,2 and measures 96 by
    // 36, so it stays centred as it grows.
    const float width = juce::jmax (0.0f, (float) juce::jmax (0, button.getWidth() - 8) + 2.0f * grow);
    const float height = juce::jmax (0.0f, (float) juce::jmax (0, button.getHeight() - 8) + 2.0f * grow);
    const juce::Rectangle<float> pill (left, left, width, height);

    g.setColour (shouldDrawButtonAsDown ? backgroundColour.darker (0.15f) : backgroundColour);
    g.fillRoundedRectangle (pill, height * 0.5f);

    if (button.hasKeyboardFocus (false))
    {
        g.setColour (juce::Colours::white);
        g.drawRoundedRectangle (pill, height * 0.5f, 2.0f);
    }
}

void PillButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredButtonText (g, button, font);
}

PillHoverChange updatePillHover (juce::Button& button)
{
    auto& properties = button.getProperties();
    const float current = (float) properties.getWithDefault (hoverAnimProperty, 0.0);
    const float target = button.isMouseOver (false) ? 1.0f : 0.0f;
    auto change = PillHoverChange::none;

    if (std::abs (current - target) > 0.01f)
    {
        // Each step covers a fifth of the remaining distance: going from 0 towards 1, the value
        // runs 0.2, 0.36, 0.488 and so on.
        properties.set (hoverAnimProperty, (double) (current + (target - current) * 0.2f));
        change = PillHoverChange::step;
    }
    else if (current != target)
    {
        properties.set (hoverAnimProperty, (double) target);
        change = PillHoverChange::snap;
    }
    else
    {
        return PillHoverChange::none;
    }

    button.repaint();
    return change;
}
