#include "platform/window_frame.h"

#include "platform/frame_resize_border.h"
#include "platform/window_size_hints.h"

namespace
{
// The caption band of the application's own title bar, in logical pixels.
constexpr int customCaptionHeight = 32;

int installedCaptionHeight = 0;

const juce::Identifier frameProperty ("customWindowFrame");

// Keeps the resize strip alive for as long as the window: the window holds it
// in its properties, which are destroyed after the window has let go of its
// children.
struct FrameHolder : public juce::ReferenceCountedObject
{
    std::unique_ptr<FrameResizeBorder> border;
};

juce::Component* windowOf (const juce::Component& component)
{
    auto* top = component.getTopLevelComponent();
    return (top != nullptr && top->isOnDesktop() && top->getPeer() != nullptr) ? top : nullptr;
}

// Moves a window with the pointer from a press until the button is released.
// Listens to the pressed component, which receives the drag events.
//
// A maximised window is first restored, as a system title bar does it, once
// the pointer has moved restoreThreshold pixels from the press: the restored
// window is placed so that the pointer holds the same place across its width
// (in proportion) and the same height in it as in the maximised window, and
// follows the pointer from there on. A press without such a move leaves the
// window maximised.
class WindowMover : public juce::MouseListener
{
public:
    static constexpr int restoreThreshold = 4;

    ~WindowMover() override { stop(); }

    void start (juce::Component& pressed, juce::Component& windowToMove, const juce::MouseEvent& press)
    {
        stop();
        source = &pressed;
        target = &windowToMove;
        grab = press.getEventRelativeTo (&windowToMove).getMouseDownPosition().roundToInt();
        pressedOnScreen = press.getMouseDownScreenPosition();
        pressed.addMouseListener (this, false);
    }

    void mouseDrag (const juce::MouseEvent& e) override
    {
        if (target == nullptr || ! e.mods.isAnyMouseButtonDown())
            return;

        auto* resizable = dynamic_cast<juce::ResizableWindow*> (target.getComponent());
        const auto pointer = e.source.getScreenPosition().roundToInt();

        if (resizable != nullptr && resizable->isFullScreen())
        {
            if (pointer.getDistanceFrom (pressedOnScreen) < restoreThreshold)
                return;

            restoreUnderPointer (*resizable, pointer);

            if (target == nullptr || resizable->isFullScreen())
                return;
        }

        // The pointer's place now, not the event's: a window that moved has
        // made the positions of events queued before the move wrong.
        auto bounds = target->getBounds();
        bounds += pointer - target->getScreenPosition() - grab;

        if (auto* constrainer = resizable != nullptr ? resizable->getConstrainer() : nullptr)
            constrainer->setBoundsForComponent (target, bounds, false, false, false, false);
        else
            target->setBounds (bounds);
    }

    void mouseUp (const juce::MouseEvent&) override { stop(); }

    void stop()
    {
        if (source != nullptr)
            source->removeMouseListener (this);

        source = nullptr;
        target = nullptr;
    }

private:
    void restoreUnderPointer (juce::ResizableWindow& window, juce::Point<int> pointer)
    {
        const auto maximised = window.getBounds();
        window.setFullScreen (false);

        const auto restored = window.getBounds();
        const double across = maximised.getWidth() > 0 ? (double) grab.x / (double) maximised.getWidth() : 0.5;
        grab = { juce::jlimit (0, juce::jmax (0, restored.getWidth() - 1),
                               juce::roundToInt (across * restored.getWidth())),
                 juce::jlimit (0, juce::jmax (0, restored.getHeight() - 1), grab.y) };
        window.setTopLeftPosition (pointer - grab);
    }

    juce::Component::SafePointer<juce::Component> source, target;
    juce::Point<int> grab;            // the pointer's place in the window
    juce::Point<int> pressedOnScreen; // where the press was made
};

WindowMover& windowMover()
{
    static WindowMover mover;
    return mover;
}
} // namespace

void installCustomFrame (juce::DocumentWindow& window)
{
    if (! window.isOnDesktop() || window.getPeer() == nullptr)
        return;

    // No system caption or border: the window system draws nothing around the
    // content, and the framework draws no title bar of its own.
    if (window.isUsingNativeTitleBar())
        window.setUsingNativeTitleBar (false);

    window.setTitleBarHeight (0);

    // The framework's corner resizer would sit visibly over the content; the
    // frame's own strip along every edge takes its place.
    window.setResizable (true, false);

    if (! window.getProperties().contains (frameProperty))
    {
        auto holder = juce::ReferenceCountedObjectPtr<FrameHolder> (new FrameHolder());
        holder->border = std::make_unique<FrameResizeBorder> (window, resizeBorderWidth);
        window.getProperties().set (frameProperty, juce::var (holder.get()));

        // Added directly: a ResizableWindow otherwise expects only its content.
        window.juce::Component::addAndMakeVisible (holder->border.get());
        holder->border->setBounds (window.getLocalBounds());
    }

    // The window manager keeps the window within its resize limits.
    publishSizeLimits (window);

    installedCaptionHeight = customCaptionHeight;
}

int captionHeight()
{
    return installedCaptionHeight;
}

void toggleMaximise (juce::Component& componentInWindow)
{
    if (auto* window = dynamic_cast<juce::ResizableWindow*> (windowOf (componentInWindow)))
        window->setFullScreen (! window->isFullScreen());
    else if (auto* top = windowOf (componentInWindow))
        top->getPeer()->setFullScreen (! top->getPeer()->isFullScreen());
}

void minimiseWindow (juce::Component& componentInWindow)
{
    if (auto* top = windowOf (componentInWindow))
        top->getPeer()->setMinimised (true);
}

bool isWindowMaximised (const juce::Component& componentInWindow)
{
    if (auto* window = dynamic_cast<juce::ResizableWindow*> (windowOf (componentInWindow)))
        return window->isFullScreen();

    if (auto* top = windowOf (componentInWindow))
        return top->getPeer()->isFullScreen();

    return false;
}

void requestWindowClose (juce::Component& componentInWindow)
{
    if (auto* top = windowOf (componentInWindow))
        top->userTriedToCloseWindow();
}

void beginWindowMove (juce::Component& pressedComponent, const juce::MouseEvent& press)
{
    auto* top = windowOf (pressedComponent);

    if (top == nullptr || ! press.mods.isAnyMouseButtonDown())
        return;

    windowMover().start (pressedComponent, *top, press);
}
