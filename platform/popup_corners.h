#pragma once

/** Rounds the corners of the popup windows on screen: every window of the
    framework's that is temporary (a popup menu) gets a window shape with
    corners of the given radius (in the window's logical pixels), so that
    nothing of the window shows outside its rounded background, with or
    without a compositing window manager. Call it right after a popup has
    been opened. Does nothing where the X server has no shape support or
    there is no X display. Message thread. */
void roundPopupWindowCorners (int radius);
