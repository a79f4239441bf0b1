// The framework's window-system classes are visible only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "platform/x11_event_queue.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

X11EventPump::X11EventPump()
{
    startTimer (intervalMilliseconds);
}

X11EventPump::~X11EventPump()
{
    stopTimer();
}

int X11EventPump::handleQueuedEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return 0;

    auto& x11 = *juce::X11Symbols::getInstance();
    int queued = 0;
    int connection = -1;

    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // Only what the library holds already: no read from the connection.
        queued = x11.xEventsQueued (display, QueuedAlready);
        connection = x11.xConnectionNumber (display);
    }

    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);

    return queued;
}

void X11EventPump::timerCallback()
{
    handleQueuedEvents();
}

namespace
{
struct PointerScan
{
    ::Window window = 0;
    QueuedPointerEvents found;
    bool releaseSeen = false;
};

// Looks at each queued event in order and takes none.
Bool notePointerEvent (::Display*, XEvent* event, XPointer argument)
{
    auto& scan = *reinterpret_cast<PointerScan*> (argument);

    if (scan.releaseSeen || event->xany.window != scan.window)
        return False;

    if (event->type == MotionNotify)
    {
        scan.found.moveQueued = true;
    }
    else if (event->type == ButtonRelease)
    {
        scan.releaseSeen = true;
        const auto physical = juce::Point<float> ((float) event->xbutton.x_root, (float) event->xbutton.y_root);
        scan.found.releasePosition =
            juce::Desktop::getInstance().getDisplays().physicalToLogical (physical).roundToInt();
    }

    return False;
}
} // namespace

QueuedPointerEvents queuedPointerEvents (juce::ComponentPeer& peer)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return {};

    PointerScan scan;
    scan.window = (::Window) (juce::pointer_sized_uint) peer.getNativeHandle();
    XEvent unused;

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    // Reads what has arrived, then offers every queued event to the
    // predicate, which takes none of them.
    XCheckIfEvent (display, &unused, notePointerEvent, (XPointer) &scan);
    return scan.found;
}
