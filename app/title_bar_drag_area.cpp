#include "app/main_component.h"

#include "platform/window_frame.h"

MainComponent::TitleBarDragArea::TitleBarDragArea() = default;
MainComponent::TitleBarDragArea::~TitleBarDragArea() = default;

void MainComponent::TitleBarDragArea::mouseDown (const juce::MouseEvent& e)
{
    // Two presses are a double press by the times the user made them: a
    // message thread that was busy may handle two slow presses in one go.
    const auto now = e.eventTime.toMilliseconds();

    if (lastClickTime != 0 && now - lastClickTime < 400)
    {
        toggleMaximise (*this);
        lastClickTime = 0;
        return;
    }

    lastClickTime = now;
    beginWindowMove (*this, e);
}
