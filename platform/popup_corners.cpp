/*
 * Gives each temporary framework window a rounded bounding shape through the X shape extension.
 * roundPopupWindowCorners walks the framework's peers and skips those without the temporary style
 * flag. For each remaining peer it scales the logical bounds and the radius to physical pixels
 * with the peer's platform scale factor, then hands the native window to shapeRounded.
 * shapeRounded draws a one-bit mask and sets it as the window's bounding shape. Both functions go
 * through one display connection that is opened lazily and kept for the whole process.
 */
#include "platform/popup_corners.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cmath>

namespace
{
// A connection of our own to the application's display, opened once: window
// ids are the same on every connection to a display.
Display* shapeDisplay()
{
    // The connection is opened on the first call and kept. A null result, from no display or no
    // shape extension, is cached as well, so later calls return at once.
    static Display* display = []() -> Display* {
        auto* d = XOpenDisplay (nullptr);
        int eventBase = 0, errorBase = 0;

        if (d != nullptr && ! XShapeQueryExtension (d, &eventBase, &errorBase))
        {
            XCloseDisplay (d);
            return nullptr;
        }

        return d;
    }();

    return display;
}

// Sets the bounding shape of window (width x height pixels) to a rectangle
// with round corners of radius r.
void shapeRounded (Display* display, ::Window window, int width, int height, int r)
{
    // The radius is clamped so that two corners fit along the shorter side: a 100x40 window allows
    // at most 20.
    r = juce::jlimit (0, juce::jmin (width, height) / 2, r);
    const Pixmap mask = XCreatePixmap (display, window, (unsigned) width, (unsigned) height, 1);
    GC gc = XCreateGC (display, mask, 0, nullptr);

    XSetForeground (display, gc, 0);
    XFillRectangle (display, mask, gc, 0, 0, (unsigned) width, (unsigned) height);
    XSetForeground (display, gc, 1);

    // The two overlapping rectangles cover everything but the four r-by-r corner squares, and the
    // circles of diameter d fill the rounded part of each corner. With width 100 and r 8, the
    // right-hand circles start at x = 100 - 16 - 1 = 83.
    const int d = 2 * r;
    XFillRectangle (display, mask, gc, r, 0, (unsigned) (width - d), (unsigned) height);
    XFillRectangle (display, mask, gc, 0, r, (unsigned) width, (unsigned) (height - d));

    for (const auto& [x, y] :
         { std::pair { 0, 0 }, { width - d - 1, 0 }, { 0, height - d - 1 }, { width - d - 1, height - d - 1 } })
        XFillArc (display, mask, gc, x, y, (unsigned) d, (unsigned) d, 0, 360 * 64);

    // ShapeSet replaces any earlier shape, so calling this again after a resize reshapes the
    // window. The GC and pixmap are freed once the shape is set.
    XShapeCombineMask (display, window, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC (display, gc);
    XFreePixmap (display, mask);
}
} // namespace

void roundPopupWindowCorners (int radius)
{
    auto* display = shapeDisplay();

    if (display == nullptr)
        return;

    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);

        if (peer == nullptr || (peer->getStyleFlags() & juce::ComponentPeer::windowIsTemporary) == 0)
            continue;

        // A peer at scale 1.5 with 200x100 bounds and radius 6 gets a 300x150 mask with radius 9.
        const auto scale = peer->getPlatformScaleFactor();
        const auto bounds = peer->getBounds();
        const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();

        if (window != 0 && ! bounds.isEmpty())
            shapeRounded (display, window, (int) std::lround (bounds.getWidth() * scale),
                          (int) std::lround (bounds.getHeight() * scale), (int) std::lround (radius * scale));
    }

    // Requests on this private connection are buffered, and nothing else writes to it, so they are
    // flushed here to reach the server now.
    XFlush (display);
}
