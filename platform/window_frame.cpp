#include "platform/window_frame.h"

#include "platform/frame_resize_border.h"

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
class WindowMover : public juce::MouseListener
{
public:
    ~WindowMover() override { stop(); }

    void start (juce::Component& pressed, juce::Component& windowToMove, const juce::MouseEvent& press)
    {
        stop();
        source = &pressed;
        target = &windowToMove;
        dragger.startDraggingComponent (&windowToMove, press);
        pressed.addMouseListener (this, false);
    }

    void mouseDrag (const juce::MouseEvent& e) override
    {
        if (target == nullptr || ! e.mods.isAnyMouseButtonDown())
            return;

        juce::ComponentBoundsConstrainer* constrainer = nullptr;

        if (auto* resizable = dynamic_cast<juce::ResizableWindow*> (target.getComponent()))
        {
            if (resizable->isFullScreen())
                return;

            constrainer = resizable->getConstrainer();
        }

        dragger.dragComponent (target, e, constrainer);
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
    juce::Component::SafePointer<juce::Component> source, target;
    juce::ComponentDragger dragger;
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

    if (top == nullptr || isWindowMaximised (*top) || ! press.mods.isAnyMouseButtonDown())
        return;

    windowMover().start (pressedComponent, *top, press);
}
