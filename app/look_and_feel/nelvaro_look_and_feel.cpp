/*
 * Sets the application's slider and popup menu colours in the constructor and overrides the
 * framework's drawing of buttons, popup menus and linear sliders. The menu background and items
 * read these colours back through findColour, so a later setColour on this object reaches the
 * menus. Buttons keep the V4 background and gain a focus outline. Linear sliders and their layout
 * go to the shared flat slider functions.
 */
#include "app/look_and_feel/nelvaro_look_and_feel.h"

#include "app/look_and_feel/flat_slider.h"
#include "app/look_and_feel/palette.h"

NelvaroLookAndFeel::NelvaroLookAndFeel()
{
    setColour (juce::Slider::thumbColourId, palette::accent);
    setColour (juce::Slider::trackColourId, juce::Colour (0xff3a3a3e));
    // Not quite opaque: the framework then gives menu windows a transparent
    // background, so the corners outside the rounded fill stay see-through.
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xfe121314));
    setColour (juce::PopupMenu::textColourId, palette::text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, palette::windowBackground);
    setColour (juce::PopupMenu::highlightedTextColourId, palette::text);
    setColour (juce::PopupMenu::headerTextColourId, palette::secondaryText);
}

void NelvaroLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                               const juce::Colour& backgroundColour,
                                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::LookAndFeel_V4::drawButtonBackground (g, button, backgroundColour, shouldDrawButtonAsHighlighted,
                                                shouldDrawButtonAsDown);

    // The 2-pixel stroke is centred on a rectangle inset by 1 pixel, so it stays inside the
    // button; jmax keeps the size at 0 for a button under 2 pixels.
    if (button.hasKeyboardFocus (false))
    {
        g.setColour (juce::Colours::white);
        g.drawRoundedRectangle (1.0f, 1.0f, (float) juce::jmax (0, button.getWidth() - 2),
                                (float) juce::jmax (0, button.getHeight() - 2), 4.0f, 2.0f);
    }
}

void NelvaroLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setColour (findColour (juce::PopupMenu::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 8.0f);
}

void NelvaroLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                            bool isActive, bool isHighlighted, bool /*isTicked*/,
                                            bool /*hasSubMenu*/, const juce::String& text,
                                            const juce::String& /*shortcutKeyText*/,
                                            const juce::Drawable* /*icon*/, const juce::Colour* /*textColour*/)
{
    if (isSeparator)
    {
        g.setColour (juce::Colour (0xff3e4042));
        // A 1-pixel line across the middle of the item, 8 pixels in from each side: for a 20-pixel
        // item at y 100 it lies at y 110.
        g.fillRect (area.getX() + 8, area.getY() + area.getHeight() / 2, juce::jmax (0, area.getWidth() - 16), 1);
        return;
    }

    // The highlight and the text both use this area, 4 pixels in from each side of the item.
    const auto r = juce::Rectangle<int> (area.getX() + 4, area.getY(), juce::jmax (0, area.getWidth() - 8),
                                         area.getHeight());

    if (isHighlighted && isActive)
    {
        g.setColour (findColour (juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRoundedRectangle (r.toFloat(), 6.0f);
    }

    const auto colour = findColour (juce::PopupMenu::textColourId);
    g.setColour (isActive ? colour : colour.withAlpha ((juce::uint8) 0x66));
    g.setFont (getPopupMenuFont());
    // The text sits a further 8 pixels in on each side and is kept to one line, which
    // drawFittedText shrinks or truncates when it is too wide.
    g.drawFittedText (text, r.getX() + 8, r.getY(), juce::jmax (0, r.getWidth() - 16), r.getHeight(),
                      juce::Justification::centredLeft, 1);
}

juce::Font NelvaroLookAndFeel::getPopupMenuFont()
{
    return juce::Font (14.0f);
}

void NelvaroLookAndFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                                    int standardMenuItemHeight, int& idealWidth, int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize (text, isSeparator, standardMenuItemHeight, idealWidth,
                                                     idealHeight);

    // Separators keep the framework's height; every other item is 28 pixels tall, whatever its
    // text.
    if (! isSeparator)
        idealHeight = 28;
}

int NelvaroLookAndFeel::getPopupMenuBorderSize()
{
    return 4;
}

void NelvaroLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                           float /*minSliderPos*/, float /*maxSliderPos*/,
                                           juce::Slider::SliderStyle, juce::Slider&)
{
    // The track colour repeats the trackColourId set in the constructor, but it is passed here
    // directly, so changing that colour id does not change the drawn track.
    drawFlatLinearSlider (g, x, y, width, height, sliderPos,
                          { juce::Colour (0xff3a3a3e), juce::Colour (0xff0f1621) });
}

juce::Slider::SliderLayout NelvaroLookAndFeel::getSliderLayout (juce::Slider& slider)
{
    return flatSliderLayout (*this, slider);
}
