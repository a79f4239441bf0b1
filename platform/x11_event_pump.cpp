// The framework's window-system classes are visible only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "platform/x11_event_pump.h"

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
