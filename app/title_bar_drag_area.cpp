#include "app/main_component.h"

#include "platform/window_frame.h"

MainComponent::TitleBarDragArea::TitleBarDragArea() = default;
MainComponent::TitleBarDragArea::~TitleBarDragArea() = default;

void MainComponent::TitleBarDragArea::mouseDown (const juce::MouseEvent& e)
{
    // Two presses are a double press by the times the user made them: a
    // message thread that was busy may handle two slow presses in one go.
    // Those times come from the X server's 32-bit millisecond clock, which
    // wraps every 49.7 days (the framework adds a fixed offset, so the value
    // it gives drops by 2^32 then): the gap is taken modulo 2^32, so a press
    // just after the wrap is as far from one just before it as it really is.
    const auto now = (juce::uint32) e.eventTime.toMilliseconds();

    if (lastClickTime != 0 && (juce::uint32) (now - lastClickTime) < 400)
    {
        toggleMaximise (*this);
        lastClickTime = 0;
        return;
    }

    lastClickTime = now;
    beginWindowMove (*this, e);
}
