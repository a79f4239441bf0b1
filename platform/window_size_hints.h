#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes the window tell the window manager its resize limits for as long as
    it lives: the window's WM_NORMAL_HINTS carry the minimum and maximum size
    of its bounds constrainer, in every state (moved, resized, maximised,
    restored).

    The framework publishes the limits only for a window with a system title
    bar, and at every change of a window's bounds (and at the first paint of a
    new or long-idle window) it replaces the whole property with the window's
    position and size alone, so a window manager would let the user make the
    window as small as it likes (by its own resize shortcut or modifier and
    drag). From the first call on, every such write for a window that was
    given here also carries that window's limits, read from its constrainer
    at the time of the write; the call itself writes them at once. Does
    nothing for a window without a native window or a constrainer, or without
    an X display. Message thread. */
void publishSizeLimits (juce::ResizableWindow& window);
