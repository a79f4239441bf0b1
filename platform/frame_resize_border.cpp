#include "platform/frame_resize_border.h"

#include "platform/x11_event_queue.h"

FrameResizeBorder::FrameResizeBorder (juce::ResizableWindow& w, int border)
    : window (w), borderWidth (border)
{
    setOpaque (false);
    setWantsKeyboardFocus (false);
    setInterceptsMouseClicks (true, false);
    setAlwaysOnTop (true);
}

FrameResizeBorder::~FrameResizeBorder() = default;

int FrameResizeBorder::edgesAt (int width, int height, int border, juce::Point<int> point)
{
    if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height)
        return none;

    int edges = none;

    if (point.y < border)
        edges |= top;
    else if (point.y >= height - border)
        edges |= bottom;

    if (point.x < border)
        edges |= left;
    else if (point.x >= width - border)
        edges |= right;

    return edges;
}

juce::Rectangle<int> FrameResizeBorder::draggedBounds (juce::Rectangle<int> original, int edges,
                                                       juce::Point<int> delta)
{
    auto r = original;

    if ((edges & left) != 0)
        r.setLeft (original.getX() + delta.x);
    if ((edges & right) != 0)
        r.setRight (original.getRight() + delta.x);
    if ((edges & top) != 0)
        r.setTop (original.getY() + delta.y);
    if ((edges & bottom) != 0)
        r.setBottom (original.getBottom() + delta.y);

    return r;
}

bool FrameResizeBorder::hitTest (int x, int y)
{
    if (window.isFullScreen())
        return false;

    return edgesAt (getWidth(), getHeight(), borderWidth, { x, y }) != none;
}

void FrameResizeBorder::parentSizeChanged()
{
    if (auto* parent = getParentComponent())
        setBounds (parent->getLocalBounds());
}

void FrameResizeBorder::updateCursor (juce::Point<int> position)
{
    using MC = juce::MouseCursor;
    auto cursor = MC::NormalCursor;

    switch (edgesAt (getWidth(), getHeight(), borderWidth, position))
    {
        case top | left:     cursor = MC::TopLeftCornerResizeCursor; break;
        case top | right:    cursor = MC::TopRightCornerResizeCursor; break;
        case bottom | left:  cursor = MC::BottomLeftCornerResizeCursor; break;
        case bottom | right: cursor = MC::BottomRightCornerResizeCursor; break;
        case top:            cursor = MC::TopEdgeResizeCursor; break;
        case bottom:         cursor = MC::BottomEdgeResizeCursor; break;
        case left:           cursor = MC::LeftEdgeResizeCursor; break;
        case right:          cursor = MC::RightEdgeResizeCursor; break;
        default:             break;
    }

    setMouseCursor (cursor);
}

void FrameResizeBorder::mouseMove (const juce::MouseEvent& e)  { updateCursor (e.getPosition()); }
void FrameResizeBorder::mouseEnter (const juce::MouseEvent& e) { updateCursor (e.getPosition()); }

void FrameResizeBorder::mouseDown (const juce::MouseEvent& e)
{
    dragEdges = edgesAt (getWidth(), getHeight(), borderWidth, e.getPosition());
    boundsAtPress = window.getBounds();
    // Where in the window the press was made is exact whatever the window
    // system has done with the window meanwhile; its screen position is taken
    // from the window's bounds at the press.
    pressPosition = boundsAtPress.getPosition() + e.getEventRelativeTo (&window).getPosition();
    updateCursor (e.getPosition());

    if (dragEdges != none)
        if (auto* constrainer = window.getConstrainer())
            constrainer->resizeStart();
}

void FrameResizeBorder::mouseDrag (const juce::MouseEvent& e)
{
    if (dragEdges == none || window.isFullScreen())
        return;

    // The pointer's screen position. Not the event's: the framework turns an
    // event's position within the window into a screen position with where
    // the window is now, and events that queued up while the window moved (by
    // its top or left edge) were made where it was, so the window would
    // overshoot by every move not yet caught up with. Where the button was
    // released when that is queued already; else where the pointer is now,
    // unless a later move is queued, which is left to its own event.
    juce::Point<int> pointer;

    if (const auto queued = getPeer() != nullptr ? queuedPointerEvents (*getPeer()) : QueuedPointerEvents {};
        queued.releasePosition.has_value())
        pointer = *queued.releasePosition;
    else if (queued.moveQueued)
        return;
    else
        pointer = e.source.getScreenPosition().roundToInt();

    const auto delta = pointer - pressPosition;
    const auto bounds = draggedBounds (boundsAtPress, dragEdges, delta);

    if (auto* constrainer = window.getConstrainer())
        constrainer->setBoundsForComponent (&window, bounds,
                                            (dragEdges & top) != 0, (dragEdges & left) != 0,
                                            (dragEdges & bottom) != 0, (dragEdges & right) != 0);
    else
        window.setBounds (bounds);
}

void FrameResizeBorder::mouseUp (const juce::MouseEvent&)
{
    if (dragEdges != none)
        if (auto* constrainer = window.getConstrainer())
            constrainer->resizeEnd();

    dragEdges = none;
}
