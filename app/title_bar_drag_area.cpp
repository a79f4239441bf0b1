#include "app/main_component.h"

#include "platform/window_frame.h"

MainComponent::TitleBarDragArea::TitleBarDragArea() = default;
MainComponent::TitleBarDragArea::~TitleBarDragArea() = default;

void MainComponent::TitleBarDragArea::mouseDown (const juce::MouseEvent& e)
{
    const auto now = juce::Time::getMillisecondCounter();

    if (now - lastClickTime < 400)
    {
        toggleMaximise (*this);
        lastClickTime = 0;
        return;
    }

    lastClickTime = now;
    beginWindowMove (*this, e);
}
