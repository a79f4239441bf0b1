#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The main window's custom frame and the window operations that the
// application's own title bar and caption buttons need. Nothing else in the
// application talks to the window system about its frame.
//
// With the custom frame the window shows no system caption or border: its
// content covers the whole window, from the top edge down, and draws its own
// title bar and caption buttons. A strip of resizeBorderWidth pixels along
// every edge, lying over the content, resizes the window from that edge or
// corner (within the window's resize limits), except while the window is
// maximised.
//
// Every operation below takes any component inside the window and acts on the
// top-level window that contains it; a component that is not on screen makes
// it do nothing (and the queries answer false).

/** Width in pixels of the resize strip along each edge of the window. */
constexpr int resizeBorderWidth = 6;

/** Gives the window its custom frame. Call once, while the window is on the
    desktop; without a native window nothing happens and captionHeight() stays
    0. The window's content border must be empty (the window returns an empty
    border from getBorderThickness and getContentComponentBorder), so that the
    content reaches every edge. */
void installCustomFrame (juce::DocumentWindow& window);

/** Height of the caption band in which the caption buttons sit; 0 until
    installCustomFrame has run. */
int captionHeight();

/** Maximises the window, or restores it when it is maximised. */
void toggleMaximise (juce::Component& componentInWindow);

/** Minimises (iconifies) the window. */
void minimiseWindow (juce::Component& componentInWindow);

/** Whether the window is maximised. */
bool isWindowMaximised (const juce::Component& componentInWindow);

/** Asks the window to close exactly as if the user had closed it from the
    window system (the window's closeButtonPressed runs for a DocumentWindow). */
void requestWindowClose (juce::Component& componentInWindow);

/** Starts an interactive move of the window from a mouse press on the given
    component: until that mouse button is released, the window follows the
    pointer. Call from the component's mouseDown with its event. A maximised
    window is restored once the pointer has moved a few pixels from the press,
    placed so that the pointer keeps its place across the window's width (in
    proportion) and its height in the window, and then follows the pointer;
    a press without a move leaves it maximised. */
void beginWindowMove (juce::Component& pressedComponent, const juce::MouseEvent& press);
