#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The resize strip of the custom frame: a transparent child of the window,
// kept above its content and as large as the window, that takes mouse presses
// only within its border width of an edge and resizes the window from that
// edge or corner through the window's bounds constrainer. It takes no presses
// while the window is maximised.
class FrameResizeBorder : public juce::Component
{
public:
    // Edges a press resizes, combined as bit flags.
    enum Edge
    {
        none = 0,
        left = 1,
        right = 2,
        top = 4,
        bottom = 8
    };

    FrameResizeBorder (juce::ResizableWindow& window, int borderWidth);
    ~FrameResizeBorder() override;

    /** The edges that a press at a point of a window of the given size
        resizes: top when y < border, bottom when y >= height - border, left when
        x < border, right when x >= width - border; top wins over bottom and left
        over right in a window too small for both. A point outside the window
        gives none. */
    static int edgesAt (int width, int height, int border, juce::Point<int> point);

    /** The window's bounds after the given edges have been dragged by delta from
        the original bounds (no limits applied). */
    static juce::Rectangle<int> draggedBounds (juce::Rectangle<int> original, int edges,
                                               juce::Point<int> delta);

    bool hitTest (int x, int y) override;
    void parentSizeChanged() override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    void updateCursor (juce::Point<int> position);

    juce::ResizableWindow& window;
    const int borderWidth;
    int dragEdges = none;
    juce::Rectangle<int> boundsAtPress;
    juce::Point<int> pressPosition; // on the screen, with the window at boundsAtPress

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FrameResizeBorder)
};
