// The four looks, drawn off-screen into images: pill and flat buttons, the
// popup menu items and metrics, the flat slider, and the pill hover easing.
#include "app/look_and_feel/flat_button_look_and_feel.h"
#include "app/look_and_feel/flat_slider.h"
#include "app/look_and_feel/nelvaro_look_and_feel.h"
#include "app/look_and_feel/pill_button_look_and_feel.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

using nelvaro::test::near;
using nelvaro::test::paintInto;

namespace
{
// Buttons are painted in this colour, and the flat slider's filled part and thumb are expected in
// it too, whatever colours the slider is given.
const juce::Colour accent (0xffff2055);
// Pixels that no drawing reaches are expected to read as fully transparent.
const juce::Colour transparent (0x00000000);

// A text button without text, of the given size, with the given colour.
std::unique_ptr<juce::TextButton> makeButton (int w, int h, juce::Colour colour)
{
    // The button has no text, so only the background the look paints lands in the image;
    // drawButtonBackground is also handed the colour directly.
    auto b = std::make_unique<juce::TextButton>();
    b->setSize (w, h);
    b->setColour (juce::TextButton::buttonColourId, colour);
    return b;
}
} // namespace

// The "hoverAnim" property sets the margin around the pill, and the cases fit 4 × (1 − hover)
// pixels. At 0 the margin is 4, so row 2 is empty and row 5 filled. At 0.5 it is 2, so row 1 is
// empty and row 2 filled. At 1 it is 0, so rows 0 and 39 are filled.
TEST (PillButtonLookAndFeel, PillGrowsWithHoverAndDarkensWhenPressed)
{
    struct Case
    {
        // A negative value leaves the property unset; the cases show an absent property drawing
        // the same as 0.
        double hover; // < 0: property absent
        bool down;
        juce::Colour colour;
        juce::Point<int> point;
        juce::Colour expected;
    };

    const juce::Colour pressed (0xffdd1b49); // red 221, green 27, blue 73
    // Checks that pressing darkens a translucent colour the way Colour::darker (0.15f) does,
    // keeping its low alpha.
    const juce::Colour translucent (0x33ffffff);

    // Every point sits at x 100, the middle of the 200 px width, so only the vertical margin is
    // probed; y 20 is the vertical centre.
    const Case cases[] = {
        { -1.0, false, accent, { 100, 20 }, accent },          // centre
        { -1.0, false, accent, { 100, 2 }, transparent },      // 4 px margin at rest
        { -1.0, false, accent, { 100, 5 }, accent },           // just inside the pill
        { 0.0, false, accent, { 100, 2 }, transparent },
        { 1.0, false, accent, { 100, 0 }, accent },            // fills the button at 1
        { 1.0, false, accent, { 100, 39 }, accent },
        { 0.5, false, accent, { 100, 1 }, transparent },       // 2 px margin at 0.5
        { 0.5, false, accent, { 100, 2 }, accent },
        { -1.0, true, accent, { 100, 20 }, pressed },
        { -1.0, true, translucent, { 100, 20 }, translucent.darker (0.15f) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.hover) + (c.down ? " down " : " up ") + c.point.toString());
        // A new look and button for each case, so nothing carries over from one case to the next.
        PillButtonLookAndFeel look;
        auto button = makeButton (200, 40, c.colour);

        if (c.hover >= 0.0)
            button->getProperties().set ("hoverAnim", c.hover);

        // The mouse-over flag is passed as false, so any growth of the pill comes from the
        // property alone.
        const auto image = paintInto (200, 40, [&] (juce::Graphics& g) {
            look.drawButtonBackground (g, *button, c.colour, false, c.down);
        });
        // near allows small differences, such as rounding at the pill's edges.
        EXPECT_TRUE (near (image.getPixelAt (c.point.x, c.point.y), c.expected))
            << image.getPixelAt (c.point.x, c.point.y) << " expected " << c.expected;
    }

    // The pressed translucent colour keeps its alpha.
    EXPECT_EQ (translucent.darker (0.15f).getAlpha(), 0x33);
}

// A 4 px margin on each side leaves a pill of negative size: 6 − 8 = −2 wide, or 7 − 8 = −1 high.
// Not one pixel may then carry any alpha.
TEST (PillButtonLookAndFeel, ButtonsNarrowerThanTheMarginDrawNothingAtRest)
{
    PillButtonLookAndFeel look;

    for (const auto& size : { juce::Point<int> (6, 40), juce::Point<int> (200, 7) })
    {
        auto button = makeButton (size.x, size.y, accent);
        const auto image = paintInto (size.x, size.y, [&] (juce::Graphics& g) {
            look.drawButtonBackground (g, *button, accent, false, false);
        });
        EXPECT_EQ (nelvaro::test::countPixels (image, image.getBounds(),
                                               [] (juce::Colour c) { return c.getAlpha() != 0; }),
                   0)
            << size.toString();
    }
}

// The wash covers the whole button: both opposite corners and the centre carry it, and the accent
// colour passed in does not show.
TEST (FlatButtonLookAndFeel, WashOnlyWhileHoveredPressedOrOn)
{
    struct Case
    {
        bool highlighted, down, toggled;
        juce::Colour expected;
    };

    const juce::Colour wash (0x1affffff);
    const Case cases[] = {
        { false, false, false, transparent },
        { true, false, false, wash },
        { false, true, false, wash },
        { false, false, true, wash },
    };

    for (const auto& c : cases)
    {
        FlatButtonLookAndFeel look;
        auto button = makeButton (60, 36, accent);
        // In the toggled case both flags passed to drawButtonBackground are false, so the look
        // must read the toggle state from the button itself.
        button->setToggleState (c.toggled, juce::dontSendNotification);
        const auto image = paintInto (60, 36, [&] (juce::Graphics& g) {
            look.drawButtonBackground (g, *button, accent, c.highlighted, c.down);
        });

        for (const auto& p : { juce::Point<int> (0, 0), juce::Point<int> (59, 35), juce::Point<int> (30, 18) })
            EXPECT_TRUE (near (image.getPixelAt (p.x, p.y), c.expected))
                << c.highlighted << c.down << c.toggled << " at " << p.toString();
    }
}

TEST (ButtonLooks, TextIsCentredInTheButtonsTextColourWithAnEllipsis)
{
    PillButtonLookAndFeel pill;
    FlatButtonLookAndFeel flat;
    // Only the pill look gets a font set here; the flat look draws with its own.
    pill.font = juce::Font (18.0f);

    // Both looks are used through their common base, so the one loop reaches each look's own
    // drawButtonText.
    for (juce::LookAndFeel_V4* look : { (juce::LookAndFeel_V4*) &pill, (juce::LookAndFeel_V4*) &flat })
    {
        juce::TextButton button ("menu");
        button.setButtonText ("menu");
        button.setSize (120, 36);
        button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
        button.setColour (juce::TextButton::textColourOnId, juce::Colours::black);
        button.setToggleState (true, juce::dontSendNotification); // the off colour still applies

        const auto image = paintInto (120, 36, [&] (juce::Graphics& g) {
            look->drawButtonText (g, button, false, false);
        });
        // Only near-opaque, near-white pixels count, so faint antialiased edges are left out of
        // the bounds.
        const auto white = [] (juce::Colour c) { return c.getAlpha() > 200 && c.getBrightness() > 0.9f; };
        const auto inked = nelvaro::test::boundsOfPixels (image, white);

        ASSERT_FALSE (inked.isEmpty());
        // The ink should centre on the 120 × 36 button at (60, 18), give or take a few pixels for
        // glyph shapes.
        EXPECT_NEAR (inked.getCentreX(), 60, 2) << inked.toString();
        EXPECT_NEAR (inked.getCentreY(), 18, 3) << inked.toString();
    }
}

TEST (NelvaroLookAndFeel, ColoursAndMenuMetrics)
{
    NelvaroLookAndFeel look;

    EXPECT_EQ (look.findColour (juce::PopupMenu::backgroundColourId), juce::Colour (0xfe121314));
    EXPECT_EQ (look.findColour (juce::PopupMenu::textColourId), juce::Colour (0xfff8f6f4));
    EXPECT_EQ (look.findColour (juce::PopupMenu::highlightedBackgroundColourId), juce::Colour (0xff242628));
    EXPECT_EQ (look.findColour (juce::PopupMenu::headerTextColourId), juce::Colour (0x99f8f6f4));
    // The slider thumb takes the same accent as the buttons.
    EXPECT_EQ (look.findColour (juce::Slider::thumbColourId), accent);
    EXPECT_EQ (look.getPopupMenuBorderSize(), 4);

    int w = 0, h = 0;
    // Text items get a fixed height of 28; the width depends on the text, so it is only checked to
    // be positive.
    look.getIdealPopupMenuItemSize ("Check for updates", false, 17, w, h);
    EXPECT_EQ (h, 28);
    EXPECT_GT (w, 0);

    int fw = 0, fh = 0;
    // Calls the base class's version explicitly, to get the framework's own separator height to
    // compare against.
    look.juce::LookAndFeel_V4::getIdealPopupMenuItemSize ("", true, 17, fw, fh);
    look.getIdealPopupMenuItemSize ("", true, 17, w, h);
    EXPECT_EQ (h, fh); // separators keep the framework's height
}

TEST (NelvaroLookAndFeel, MenuItemsSeparatorsAndDisabledText)
{
    NelvaroLookAndFeel look;
    const juce::Rectangle<int> area (0, 0, 200, 28);
    // Each item is drawn unticked, with no submenu, an empty shortcut, and no icon or text colour.
    const auto drawItem = [&] (bool separator, bool active, bool highlighted) {
        return paintInto (200, 28, [&] (juce::Graphics& g) {
            look.drawPopupMenuItem (g, area, separator, active, highlighted, false, false, "About Nelvaro", {},
                                    nullptr, nullptr);
        });
    };

    // A separator: one line 8 pixels in from both sides at the middle.
    const auto separator = drawItem (true, true, false);
    // The line runs from x 8 to 192 (200 − 2 × 8 = 184 wide), one pixel high, on row 14, half of
    // the 28 px height.
    const auto line = nelvaro::test::boundsOfPixels (separator, [] (juce::Colour c) { return c.getAlpha() != 0; });
    EXPECT_EQ (line, juce::Rectangle<int> (8, 14, 184, 1)) << line.toString();
    // The exact colour on row 14 shows the line lands opaque on a whole pixel row, not blurred
    // across two.
    EXPECT_EQ (separator.getPixelAt (100, 14), juce::Colour (0xff3e4042));

    // Highlighted and active: a rounded highlight 4 in from the sides.
    const auto highlighted = drawItem (false, true, true);
    // Row 2 lies inside the highlight at the centre column, while x 2 lies in the 4 px side inset.
    EXPECT_EQ (highlighted.getPixelAt (100, 2), juce::Colour (0xff242628));
    EXPECT_EQ (highlighted.getPixelAt (2, 14), transparent);

    // Disabled, even under the mouse: no highlight, text at alpha 0x66 at most.
    const auto disabled = drawItem (false, false, true);
    EXPECT_EQ (disabled.getPixelAt (100, 2), transparent);
    // The predicate always returns true; it is used only to record the highest alpha seen.
    int maxAlpha = 0;
    nelvaro::test::countPixels (disabled, disabled.getBounds(), [&] (juce::Colour c) {
        maxAlpha = juce::jmax (maxAlpha, (int) c.getAlpha());
        return true;
    });
    // Above 0x40 shows the text was drawn at all; at most 0x66 shows it is dimmed.
    EXPECT_GT (maxAlpha, 0x40);
    EXPECT_LE (maxAlpha, 0x66);

    // The text starts 12 pixels in.
    const auto active = drawItem (false, true, false);
    // The alpha threshold ignores the faint antialiased fringe, so the left edge of solid ink is
    // measured.
    const auto text = nelvaro::test::boundsOfPixels (active, [] (juce::Colour c) { return c.getAlpha() > 0x80; });
    EXPECT_GE (text.getX(), 12);
    EXPECT_LE (text.getX(), 14);
}

TEST (FlatSlider, TrackFilledPartThumbAndDot)
{
    struct Case
    {
        // The first colour is what the unfilled track shows; the second is read back as centreDot
        // at the thumb's centre.
        FlatSliderColours colours;
        juce::Colour expectedTrack;
    };

    const Case cases[] = {
        { { juce::Colour (0xff3a3a3e), juce::Colour (0xff0f1621) }, juce::Colour (0xff3a3a3e) },
        { { juce::Colour (0x33e3e2e1), juce::Colour (0xff242628) }, juce::Colour (0x33e3e2e1) },
    };

    for (const auto& c : cases)
    {
        // Track from x 20 over 200 pixels, thumb at 120, centre line at y 20.
        const auto image = paintInto (240, 40, [&] (juce::Graphics& g) {
            // The arguments are x 20, y 0, width 200, height 40 and thumb position 120, so the
            // track spans x 20 to 220.
            drawFlatLinearSlider (g, 20, 0, 200, 40, 120.0f, c.colours);
        });

        // (A translucent colour loses a little precision premultiplied.)
        EXPECT_TRUE (near (image.getPixelAt (180, 19), c.expectedTrack, 3)) << image.getPixelAt (180, 19);
        // Left of the thumb the track is filled with accent; right of it, at x 180, the track
        // keeps its own colour.
        EXPECT_EQ (image.getPixelAt (60, 19), accent);       // filled part
        EXPECT_EQ (image.getPixelAt (120, 12), accent);      // thumb, 8 above the centre
        // The dot at the thumb's centre is drawn in the given colour, over the thumb.
        EXPECT_EQ (image.getPixelAt (120, 19), c.colours.centreDot);
        EXPECT_EQ (image.getPixelAt (60, 15), transparent); // the track is 4 high
    }

    // At the minimum no filled part; the thumb reaches 10 beyond the track's end.
    const auto atMinimum = paintInto (240, 40, [] (juce::Graphics& g) {
        // Position 20 is the track's start, so no part of the track is filled.
        drawFlatLinearSlider (g, 20, 0, 200, 40, 20.0f, { juce::Colour (0xff3a3a3e), juce::Colour (0xff0f1621) });
    });
    EXPECT_TRUE (near (atMinimum.getPixelAt (60, 19), juce::Colour (0xff3a3a3e)));
    // x 11 is 9 px left of the track's start, still inside the thumb.
    EXPECT_EQ (atMinimum.getPixelAt (11, 19), accent);
}

// The text-box style asked for on the right is dropped, and the slider keeps the whole area.
TEST (NelvaroLookAndFeel, SlidersHaveNoTextBox)
{
    NelvaroLookAndFeel look;
    juce::Slider slider (juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
    // The layout is asked of this look, so the slider must be using it.
    slider.setLookAndFeel (&look);
    slider.setBounds (0, 0, 300, 40);

    const auto layout = look.getSliderLayout (slider);
    EXPECT_TRUE (layout.textBoxBounds.isEmpty());
    // The box is not merely empty: it is the default rectangle at the origin.
    EXPECT_EQ (layout.textBoxBounds, juce::Rectangle<int>());
    EXPECT_FALSE (layout.sliderBounds.isEmpty());
    // Detaches the look from the slider before both go out of scope.
    slider.setLookAndFeel (nullptr);
}

// Each call moves the value a fifth of the way to 0, so after k steps it is 0.8^k. After 21 steps
// that is about 0.0092, and the 22nd call snaps it to exactly 0.
TEST (PillHover, EasesInTwentyTwoTicksThenRests)
{
    // Off-screen the mouse is never over the button: the value eases to 0.
    juce::TextButton button;
    button.getProperties().set ("hoverAnim", 1.0);

    // 21 steps of a fifth of the gap, then the snap to 0.
    int ticks = 0;
    auto last = PillHoverChange::none;
    // The cap of 100 makes an animation that never settles end the loop and fail the count, rather
    // than hang.
    for (auto change = updatePillHover (button); change != PillHoverChange::none && ticks < 100;
         change = updatePillHover (button))
    {
        ++ticks;
        EXPECT_EQ (change, ticks < 22 ? PillHoverChange::step : PillHoverChange::snap) << "tick " << ticks;
        last = change;
    }

    EXPECT_EQ (ticks, 22);
    EXPECT_EQ (last, PillHoverChange::snap);
    EXPECT_EQ ((double) button.getProperties()["hoverAnim"], 0.0);
    // Once at rest, a further call reports no change.
    EXPECT_EQ (updatePillHover (button), PillHoverChange::none); // resting: nothing changes

    // A button without the property rests at 0 and gets none.
    juce::TextButton fresh;
    EXPECT_EQ (updatePillHover (fresh), PillHoverChange::none);
    // A resting button is left alone: no property is written for it.
    EXPECT_FALSE (fresh.getProperties().contains ("hoverAnim"));
}
