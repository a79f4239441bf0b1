#include "platform/frame_resize_border.h"
#include "platform/window_frame.h"

#include <gtest/gtest.h>

namespace
{
constexpr int L = FrameResizeBorder::left;
constexpr int R = FrameResizeBorder::right;
constexpr int T = FrameResizeBorder::top;
constexpr int B = FrameResizeBorder::bottom;
} // namespace

TEST (FrameResizeBorder, EdgesAtFollowTheBorderWidthOnEverySide)
{
    struct Case
    {
        int x, y, expected;
    };

    // A window of 1055 x 770 with a border of 8.
    const Case cases[] = {
        { 0, 0, T | L },
        { 7, 7, T | L },
        { 8, 7, T },              // x = left + border is no longer the left border
        { 7, 8, L },              // y = top + border is no longer the top border
        { 8, 8, 0 },
        { 1047, 0, T | R },       // x = width - border counts as the right border
        { 1046, 0, T },
        { 1054, 769, B | R },
        { 0, 762, B | L },        // y = height - border counts as the bottom border
        { 0, 761, L },
        { 500, 0, T },
        { 500, 769, B },
        { 0, 400, L },
        { 1054, 400, R },
        { 500, 400, 0 },
        { -1, 0, 0 },             // outside the window
        { 1055, 400, 0 },
        { 500, 770, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FrameResizeBorder::edgesAt (1055, 770, 8, { c.x, c.y }), c.expected)
            << "at " << c.x << ", " << c.y;
}

TEST (FrameResizeBorder, TopAndLeftWinInAWindowTooSmallForBothBorders)
{
    // Points in both the top and the bottom strip (and the left and the right).
    EXPECT_EQ (FrameResizeBorder::edgesAt (10, 10, 8, { 5, 5 }), T | L);
    EXPECT_EQ (FrameResizeBorder::edgesAt (10, 10, 8, { 7, 2 }), T | L);
    EXPECT_EQ (FrameResizeBorder::edgesAt (10, 10, 8, { 9, 9 }), B | R);
}

TEST (FrameResizeBorder, DraggedBoundsMoveOnlyTheDraggedEdges)
{
    const juce::Rectangle<int> original (100, 50, 1055, 770);
    const juce::Point<int> delta (-30, 20);

    struct Case
    {
        int edges;
        juce::Rectangle<int> expected;
    };

    const Case cases[] = {
        { 0, original },
        { L, { 70, 50, 1085, 770 } },
        { R, { 100, 50, 1025, 770 } },
        { T, { 100, 70, 1055, 750 } },
        { B, { 100, 50, 1055, 790 } },
        { T | L, { 70, 70, 1085, 750 } },
        { B | R, { 100, 50, 1025, 790 } },
        { T | R, { 100, 70, 1025, 750 } },
        { B | L, { 70, 50, 1085, 790 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FrameResizeBorder::draggedBounds (original, c.edges, delta), c.expected)
            << "edges " << c.edges;
}

TEST (WindowFrame, WindowOperationsDoNothingOffScreen)
{
    juce::DocumentWindow window ("off screen", juce::Colours::black, juce::DocumentWindow::allButtons, false);
    window.setBounds (10, 20, 300, 200);
    juce::Component child;
    window.setContentNonOwned (&child, false);

    installCustomFrame (window);
    EXPECT_EQ (captionHeight(), 0);

    toggleMaximise (child);
    minimiseWindow (child);
    EXPECT_FALSE (isWindowMaximised (child));
    EXPECT_FALSE (window.isFullScreen());
    EXPECT_EQ (window.getBounds(), juce::Rectangle<int> (10, 20, 300, 200));

    window.clearContentComponent();
}
