// The framework's window-system classes are visible only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "platform/window_size_hints.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// Marks a window whose limits go into every write of its size hints.
const juce::Identifier publishesLimitsProperty ("publishesSizeLimits");

// The framework's own way to the X library's XSetWMNormalHints, kept when the
// hook below takes its place.
juce::X11Symbols::XSetWMNormalHints frameworkSetHints = nullptr;

juce::ResizableWindow* markedWindowFor (::Window handle)
{
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);

        if (peer != nullptr && (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() == handle)
        {
            auto& component = peer->getComponent();

            if (component.getProperties()[publishesLimitsProperty])
                return dynamic_cast<juce::ResizableWindow*> (&component);

            return nullptr;
        }
    }

    return nullptr;
}

// The window's limits in the window system's pixels, added to hints.
void addLimits (juce::ResizableWindow& window, XSizeHints& hints)
{
    auto* constrainer = window.getConstrainer();
    auto* peer = window.getPeer();

    if (constrainer == nullptr || peer == nullptr)
        return;

    const auto factor = peer->getPlatformScaleFactor();
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = juce::jmax (1, (int) (factor * constrainer->getMinimumWidth()));
    hints.min_height = juce::jmax (1, (int) (factor * constrainer->getMinimumHeight()));
    hints.max_width = juce::jmax (hints.min_width, (int) (factor * constrainer->getMaximumWidth()));
    hints.max_height = juce::jmax (hints.min_height, (int) (factor * constrainer->getMaximumHeight()));
}

// Takes the place of the framework's XSetWMNormalHints: the hints of a
// marked window get its limits, everything else passes unchanged. Runs where
// the framework writes hints: on the message thread, under its X lock.
void setHintsWithLimits (::Display* display, ::Window handle, XSizeHints* hints)
{
    if (hints != nullptr)
    {
        if (auto* window = markedWindowFor (handle))
        {
            auto withLimits = *hints;
            addLimits (*window, withLimits);
            frameworkSetHints (display, handle, &withLimits);
            return;
        }
    }

    frameworkSetHints (display, handle, hints);
}
} // namespace

void publishSizeLimits (juce::ResizableWindow& window)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    auto* peer = window.isOnDesktop() ? window.getPeer() : nullptr;

    if (display == nullptr || peer == nullptr || window.getConstrainer() == nullptr)
        return;

    const auto handle = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();

    if (handle == 0)
        return;

    window.getProperties().set (publishesLimitsProperty, true);

    auto& symbols = *juce::X11Symbols::getInstance();

    // Once per instance of the framework's symbol table.
    if (symbols.xSetWMNormalHints != setHintsWithLimits)
    {
        frameworkSetHints = symbols.xSetWMNormalHints;
        symbols.xSetWMNormalHints = setHintsWithLimits;
    }

    // Now, with the position and size as the framework writes them.
    const auto bounds = juce::Desktop::getInstance().getDisplays().logicalToPhysical (peer->getBounds());
    XSizeHints hints {};
    hints.flags = USPosition | USSize;
    hints.x = bounds.getX();
    hints.y = bounds.getY();
    hints.width = bounds.getWidth();
    hints.height = bounds.getHeight();

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    symbols.xSetWMNormalHints (display, handle, &hints);
}
