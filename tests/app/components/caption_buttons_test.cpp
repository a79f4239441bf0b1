// The caption buttons off screen: layout and hit areas, the looks of every
// state, the glyphs (maximise and restore), and when a click acts.
#include "app/components/caption_buttons_component.h"

#include <gtest/gtest.h>

namespace
{
using Btn = CaptionButtonsComponent::CaptionBtn;

// Builds a single-click event at the given position with no modifier keys, with c as both the
// event and the originating component, so the handlers can be called directly without any real
// pointer.
juce::MouseEvent mouseEventAt (juce::Component& c, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, position,
                             now, 1, false);
}

// Draws through paintFor with the window state passed explicitly, into a cleared ARGB image the
// button's size, so every pixel the button leaves alone keeps alpha 0.
juce::Image render (Btn& button, bool windowMaximised)
{
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    button.paintFor (g, windowMaximised);
    return image;
}

} // namespace

// The cases show the rule: minimise and maximise each get a third rounded down, and close takes
// the rest, so 139 gives 46, 46, 47 and 140 gives 46, 46, 48; at width 2 the first two shrink to
// nothing and close keeps both pixels.
TEST (CaptionButtons, SplitTheirWidthInThirdsAndTheCloseButtonTakesTheRest)
{
    const struct
    {
        int width;
        int x[3], w[3];
    } cases[] = {
        { 138, { 0, 46, 92 }, { 46, 46, 46 } }, { 139, { 0, 46, 92 }, { 46, 46, 47 } },
        { 140, { 0, 46, 92 }, { 46, 46, 48 } }, { 2, { 0, 0, 0 }, { 0, 0, 2 } },
        { 0, { 0, 0, 0 }, { 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.width);
        CaptionButtonsComponent buttons;
        buttons.setSize (c.width, 29);
        // Left to right: minimise, maximise, close.
        const Btn* order[] = { &buttons.minimiseButton, &buttons.maximiseButton, &buttons.closeButton };

        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (order[i]->getBounds(), juce::Rectangle<int> (c.x[i], 0, c.w[i], 29)) << i;
    }
}

// At width 138 each third is 46 wide, so x 45 and 46 fall on either side of the first border and x
// 91 and 92 on either side of the second; x 138 and y 32 lie just outside the component.
TEST (CaptionButtons, EachButtonIsHitOnlyOverItsOwnThird)
{
    CaptionButtonsComponent buttons;
    buttons.setSize (138, 32);
    buttons.setVisible (true);

    // The children must be in this order for the hit cases below to name the right button.
    EXPECT_EQ (buttons.getChildComponent (0), &buttons.minimiseButton);
    EXPECT_EQ (buttons.getChildComponent (1), &buttons.maximiseButton);
    EXPECT_EQ (buttons.getChildComponent (2), &buttons.closeButton);

    const struct
    {
        int x, y;
        const juce::Component* hit;
    } cases[] = {
        { 0, 0, &buttons.minimiseButton },
        { 45, 31, &buttons.minimiseButton },
        { 46, 0, &buttons.maximiseButton },
        { 91, 16, &buttons.maximiseButton },
        { 92, 0, &buttons.closeButton },
        { 137, 31, &buttons.closeButton },
        { 138, 10, nullptr },
        { 50, 32, nullptr },
    };

    for (const auto& c : cases)
        EXPECT_EQ (buttons.getComponentAt (c.x, c.y), c.hit) << c.x << ", " << c.y;
}

// Kinds 0, 1 and 2 are minimise, maximise and close; the first two get a faint white fill on hover
// and a stronger one on press, while close turns red and makes its glyph fully opaque while
// hovered.
TEST (CaptionButtons, FillAndGlyphColourFollowHoverAndPress)
{
    const struct
    {
        int kind;
        bool hovered, pressed;
        juce::uint32 fill, glyph;
    } cases[] = {
        { 0, false, false, 0x00000000, 0xccffffff }, { 0, true, false, 0x1affffff, 0xccffffff },
        { 0, true, true, 0x33ffffff, 0xccffffff },   { 1, true, false, 0x1affffff, 0xccffffff },
        { 1, true, true, 0x33ffffff, 0xccffffff },   { 2, false, false, 0x00000000, 0xccffffff },
        { 2, true, false, 0xffe81123, 0xffffffff },  { 2, true, true, 0xffc42b1c, 0xffffffff },
        { 2, false, true, 0xffc42b1c, 0xccffffff }, // pressed, then the pointer left
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind) + (c.hovered ? " hovered" : "") + (c.pressed ? " pressed" : ""));
        Btn button (c.kind);
        button.setSize (46, 32);
        button.isHovered = c.hovered;
        button.isPressed = c.pressed;
        const auto image = render (button, false);

        // Pixel 2, 2 lies off every glyph, so it shows the fill alone; only alpha is checked for
        // translucent fills, and the whole ARGB value only when the fill is opaque.
        const auto fill = image.getPixelAt (2, 2);
        EXPECT_EQ (fill.getAlpha(), juce::Colour (c.fill).getAlpha());
        if (juce::Colour (c.fill).getAlpha() == 0xff)
            EXPECT_EQ (fill.getARGB(), c.fill) << fill.toDisplayString (true);

        // A pixel that every glyph covers fully: the left end of the minimise
        // line, the maximise square's top-left corner, the middle of the cross.
        const juce::Point<int> onGlyph[] = { { 18, 16 }, { 18, 11 }, { 23, 16 } };
        const auto p = onGlyph[c.kind];
        // The glyph is the opaque glyph colour blended over the fill by the glyph's alpha; for the
        // hovered close button, an opaque red fill and an opaque white glyph give plain white.
        const auto expected = juce::Colour (c.fill).interpolatedWith (juce::Colour (c.glyph).withAlpha (1.0f),
                                                                      juce::Colour (c.glyph).getFloatAlpha());
        const auto glyph = image.getPixelAt (p.x, p.y);

        // Only the other two kinds are compared channel by channel, within 2, against the blend.
        if (c.kind != 2) // the cross is anti-aliased
        {
            EXPECT_NEAR (glyph.getRed(), expected.getRed(), 2) << glyph.toDisplayString (true);
            EXPECT_NEAR (glyph.getGreen(), expected.getGreen(), 2) << glyph.toDisplayString (true);
            EXPECT_NEAR (glyph.getBlue(), expected.getBlue(), 2) << glyph.toDisplayString (true);
        }
        else
        {
            // For the cross the check is just that the glyph pixel is brighter than the fill.
            EXPECT_GT (glyph.getBrightness(), juce::Colour (c.fill).getBrightness()) << glyph.toDisplayString (true);
        }
    }
}

TEST (CaptionButtons, MaximiseButtonShowsTheRestoreGlyphWhileTheWindowIsMaximised)
{
    Btn button (1);
    button.setSize (46, 32); // centre 23, 16
    const auto normal = render (button, false);
    const auto maximised = render (button, true);

    // Counts a pixel as lit above half alpha, which tolerates the faint antialiased edges around
    // each line.
    const auto lit = [] (const juce::Image& image, int x, int y) { return image.getPixelAt (x, y).getAlpha() > 0x80; };

    // One 10 x 10 square from 18, 11 to 27, 20.
    for (const auto& [x, y] : { std::pair { 18, 11 }, { 27, 11 }, { 18, 20 }, { 27, 20 }, { 22, 11 }, { 18, 15 } })
        EXPECT_TRUE (lit (normal, x, y)) << x << ", " << y;
    // The centre and the pixels just past two corners stay dark: the square is an outline, not
    // filled.
    for (const auto& [x, y] : { std::pair { 23, 16 }, { 20, 13 }, { 17, 11 }, { 28, 20 } })
        EXPECT_FALSE (lit (normal, x, y)) << x << ", " << y;

    // Two 8 x 8 squares, from 20, 11 to 27, 18 and from 18, 13 to 25, 20.
    for (const auto& [x, y] :
         { std::pair { 20, 11 }, { 27, 11 }, { 27, 18 }, { 18, 13 }, { 18, 20 }, { 25, 20 }, { 20, 15 } })
        EXPECT_TRUE (lit (maximised, x, y)) << x << ", " << y;
    // The corners 18, 11 and 27, 20 fall outside both overlapping squares of the restore glyph.
    for (const auto& [x, y] : { std::pair { 18, 11 }, { 27, 20 }, { 23, 16 }, { 22, 15 } })
        EXPECT_FALSE (lit (maximised, x, y)) << x << ", " << y;

    // Off screen the window is never maximised: paint shows the maximise glyph.
    juce::Image painted (juce::Image::ARGB, 46, 32, true);
    {
        juce::Graphics g (painted);
        // paint takes no window state; it must match the render made with windowMaximised false,
        // pixel for pixel.
        button.paint (g);
    }
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 46; ++x)
            ASSERT_EQ (painted.getPixelAt (x, y), normal.getPixelAt (x, y)) << x << ", " << y;
}

TEST (CaptionButtons, MinimiseLineAndCloseCrossSitInTheMiddle)
{
    Btn minimise (0), close (2);
    minimise.setSize (46, 32);
    close.setSize (46, 32);
    const auto line = render (minimise, false);
    const auto cross = render (close, false);

    for (int x = 0; x < 46; ++x)
        for (int y = 0; y < 32; ++y)
            EXPECT_EQ (line.getPixelAt (x, y).getAlpha() > 0, y == 16 && x >= 18 && x < 28) << x << ", " << y;

    // The lower threshold of 0x40 still counts the antialiased diagonals of the cross as lit.
    const auto lit = [&] (int x, int y) { return cross.getPixelAt (x, y).getAlpha() > 0x40; };

    for (const auto& [x, y] :
         { std::pair { 18, 11 }, { 20, 13 }, { 23, 16 }, { 27, 11 }, { 25, 13 }, { 19, 19 }, { 27, 20 } })
        EXPECT_TRUE (lit (x, y)) << x << ", " << y;
    for (const auto& [x, y] : { std::pair { 23, 11 }, { 18, 16 }, { 28, 16 }, { 23, 21 }, { 16, 9 }, { 30, 23 } })
        EXPECT_FALSE (lit (x, y)) << x << ", " << y;
}

// A click counts only when the release lands inside the bounds; the button is 46 wide, so x 46 is
// already outside.
TEST (CaptionButtons, ClickActsOnlyWhenReleasedOverTheButton)
{
    Btn button (2);
    button.setSize (46, 32);
    int clicks = 0;
    button.onClick = [&] { ++clicks; };

    // Enter, press, release inside: one click, back to hovered.
    button.mouseEnter (mouseEventAt (button, { 10, 10 }));
    EXPECT_TRUE (button.isHovered);
    button.mouseDown (mouseEventAt (button, { 10, 10 }));
    EXPECT_TRUE (button.isPressed);
    button.mouseUp (mouseEventAt (button, { 12, 20 }));
    EXPECT_EQ (clicks, 1);
    EXPECT_FALSE (button.isPressed);
    EXPECT_TRUE (button.isHovered);

    // Press, leave, release outside: nothing, and both flags are cleared.
    button.mouseDown (mouseEventAt (button, { 10, 10 }));
    // Leaving clears the pressed flag as well, which is why the release outside that follows does
    // nothing.
    button.mouseExit (mouseEventAt (button, { 60, 10 }));
    EXPECT_FALSE (button.isHovered);
    EXPECT_FALSE (button.isPressed);
    button.mouseUp (mouseEventAt (button, { 60, 10 }));
    EXPECT_EQ (clicks, 1);

    // Released just outside the edge: nothing.
    button.mouseDown (mouseEventAt (button, { 10, 10 }));
    button.mouseUp (mouseEventAt (button, { 46, 10 }));
    EXPECT_EQ (clicks, 1);

    // No onClick: a click does nothing.
    button.onClick = nullptr;
    button.mouseDown (mouseEventAt (button, { 10, 10 }));
    button.mouseUp (mouseEventAt (button, { 10, 10 }));
    EXPECT_EQ (clicks, 1);
}

// Not in a window, the component's handlers are all set, and calling each of them must leave it in
// place and visible.
TEST (CaptionButtons, WindowActionsDoNothingOffScreen)
{
    CaptionButtonsComponent buttons;
    buttons.setSize (138, 32);
    buttons.setVisible (true);

    for (auto* button : { &buttons.minimiseButton, &buttons.maximiseButton, &buttons.closeButton })
    {
        // ASSERT stops the test before an unset handler would be called.
        ASSERT_TRUE (button->onClick != nullptr);
        button->onClick();
    }

    EXPECT_TRUE (buttons.isVisible());
}
