#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

// What waits in the X library's own event queue: events the library has read
// from the display connection that the framework has not handled yet.

/** Hands window-system events that wait in the X library's own queue to the
    framework while it lives.

    The framework handles X events when its display connection becomes
    readable. A request with a reply that it makes anywhere else on the
    message thread (a repaint collecting its shared-memory completions, the
    pointer queries of an open popup menu's timer, a window's geometry) reads
    every event that has arrived by then into the library's queue; the
    connection is then empty, and those events wait until another one arrives
    on it. With the pointer at rest and no window manager sending anything, a
    click, a key or a pointer move could wait for good: a menu item clicked
    then stays open, a button stays unlit.

    The pump looks at the library's queue every few milliseconds (no request
    to the server) and, when it holds events, runs the framework's own handler
    for the connection, which handles them all in order. Create it on the
    message thread after the first window is on the desktop and destroy it
    before the framework shuts down; without an X display it does nothing. */
class X11EventPump : private juce::Timer
{
public:
    X11EventPump();
    ~X11EventPump() override;

    /** Handles the queued events now, if there are any; returns how many were
        queued. Message thread. */
    int handleQueuedEvents();

    static constexpr int intervalMilliseconds = 10;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (X11EventPump)
};

/** The pointer events queued for the peer's window behind the one being
    handled (what has arrived on the connection is read first): whether a
    pointer move is queued, and where on the screen (in the framework's
    logical pixels) the first queued button release was made. Empty without an
    X display. Message thread. */
struct QueuedPointerEvents
{
    bool moveQueued = false;
    std::optional<juce::Point<int>> releasePosition;
};

QueuedPointerEvents queuedPointerEvents (juce::ComponentPeer& peer);
