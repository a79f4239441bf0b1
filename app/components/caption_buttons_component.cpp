/*
 * Draws and wires the three caption buttons of a custom title bar. Each CaptionBtn tracks hover
 * and press from its own mouse events and repaints itself. It calls onClick on release. The parent
 * only lays the buttons out in thirds and binds each onClick to a window action, which finds the
 * window when it runs. paint reads the window's maximised state at draw time, so the middle glyph
 * follows the window, while paintFor takes that state as an argument.
 */
#include "app/components/caption_buttons_component.h"

#include "platform/window_frame.h"

#include <cmath>

CaptionButtonsComponent::CaptionBtn::CaptionBtn (int buttonKind) : kind (buttonKind)
{
    setOpaque (false);
}

CaptionButtonsComponent::CaptionBtn::~CaptionBtn() = default;

void CaptionButtonsComponent::CaptionBtn::mouseEnter (const juce::MouseEvent&)
{
    isHovered = true;
    repaint();
}

void CaptionButtonsComponent::CaptionBtn::mouseExit (const juce::MouseEvent&)
{
    isHovered = false;
    // Leaving also clears the press, so dragging out of the button removes the pressed shade.
    isPressed = false;
    repaint();
}

void CaptionButtonsComponent::CaptionBtn::mouseDown (const juce::MouseEvent&)
{
    isPressed = true;
    repaint();
}

void CaptionButtonsComponent::CaptionBtn::mouseUp (const juce::MouseEvent& e)
{
    // A release outside the bounds only clears the pressed shade, which cancels the click.
    isPressed = false;
    repaint();

    // The click may close the window and destroy this button: nothing after it.
    if (getLocalBounds().contains (e.getPosition()) && onClick)
        onClick();
}

void CaptionButtonsComponent::CaptionBtn::paint (juce::Graphics& g)
{
    paintFor (g, isWindowMaximised (*this));
}

void CaptionButtonsComponent::CaptionBtn::paintFor (juce::Graphics& g, bool windowMaximised)
{
    // Kind 2 gets the close colours; kinds 0 and 1 share the translucent white shades.
    const bool isClose = kind == 2;

    // Pressed wins over hovered. With neither, nothing is filled, and since the button is not
    // opaque the title bar shows through.
    if (isPressed)
        g.fillAll (juce::Colour (isClose ? 0xffc42b1c : 0x33ffffff));
    else if (isHovered)
        g.fillAll (juce::Colour (isClose ? 0xffe81123 : 0x1affffff));

    g.setColour (juce::Colour (isClose && isHovered ? 0xffffffff : 0xccffffff));

    const auto cx = (float) getWidth() * 0.5f;
    const auto cy = (float) getHeight() * 0.5f;

    switch (kind)
    {
        case 0:
            // trunc puts the 1 pixel bar on a whole pixel row: a height of 29 gives cy 14.5 and
            // row 14.
            g.fillRect (cx - 5.0f, std::trunc (cy), 10.0f, 1.0f);
            break;

        case 1:
            if (windowMaximised)
            {
                // The restore glyph is two 8 pixel squares offset by 2 pixels each way, the back
                // one up and to the right.
                g.drawRect (juce::Rectangle<float> (cx - 3.0f, cy - 5.0f, 8.0f, 8.0f), 1.0f);
                g.drawRect (juce::Rectangle<float> (cx - 5.0f, cy - 3.0f, 8.0f, 8.0f), 1.0f);
            }
            else
            {
                g.drawRect (juce::Rectangle<float> (cx - 5.0f, cy - 5.0f, 10.0f, 10.0f), 1.0f);
            }
            break;

        case 2:
        {
            juce::Path cross;
            cross.startNewSubPath (cx - 5.0f, cy - 5.0f);
            cross.lineTo (cx + 5.0f, cy + 5.0f);
            cross.startNewSubPath (cx + 5.0f, cy - 5.0f);
            cross.lineTo (cx - 5.0f, cy + 5.0f);
            g.strokePath (cross,
                          juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
            break;
        }

        default:
            break;
    }
}

CaptionButtonsComponent::CaptionButtonsComponent()
{
    for (auto* button : { &minimiseButton, &maximiseButton, &closeButton })
        addAndMakeVisible (button);

    // Each looks the window up when it runs; off screen they do nothing.
    minimiseButton.onClick = [this] { minimiseWindow (*this); };
    maximiseButton.onClick = [this] { toggleMaximise (*this); };
    closeButton.onClick = [this] { requestWindowClose (*this); };
}

CaptionButtonsComponent::~CaptionButtonsComponent() = default;

void CaptionButtonsComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // For a width of 140, third is 46. Minimise spans 0 to 46, maximise 46 to 92, and close takes
    // the remaining 48 from 92.
    const int third = w / 3;

    minimiseButton.setBounds (0, 0, third, h);
    maximiseButton.setBounds (third, 0, juce::jmin (third, w - third), h);
    closeButton.setBounds (2 * third, 0, w - 2 * third, h);
}
