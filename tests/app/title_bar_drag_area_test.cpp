// The title strip's double press, off-screen: which pairs of presses toggle
// maximise, by the times the X server gave them. Off-screen neither the toggle
// nor the move reaches a window; a toggle shows as the remembered press time
// going back to 0.
#include "app/main_component.h"

#include <gtest/gtest.h>

namespace
{
// The framework's event time for an X server time: the server's unsigned
// 32-bit millisecond clock plus an offset fixed at the first event, so after
// the server's clock wraps the time drops by 2^32.
constexpr juce::int64 eventTimeOffset = 1'790'000'000'000LL;

juce::Time eventTime (juce::uint32 serverMillis)
{
    return juce::Time (eventTimeOffset + (juce::int64) serverMillis);
}

// What the drag area remembers of a press that started a move.
juce::uint32 remembered (juce::uint32 serverMillis)
{
    return (juce::uint32) eventTime (serverMillis).toMilliseconds();
}

juce::MouseEvent pressAt (juce::Component& c, juce::uint32 serverMillis)
{
    const auto t = eventTime (serverMillis);
    const juce::Point<float> p (300.0f, 20.0f);
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p,
                             juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                             juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                             juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &c, &c, t, p,
                             t, 1, false);
}
} // namespace

TEST (TitleBarDragArea, TwoPressesToggleOnlyWhenLessThan400MillisecondsApartAlsoAcrossTheClocksWrap)
{
    struct Case
    {
        const char* name;
        juce::uint32 first, second; // X server times of the two presses
        bool toggles;
    };

    const Case cases[] = {
        { "300 ms apart", 1000, 1300, true },
        { "399 ms apart", 1000, 1399, true },
        { "400 ms apart", 1000, 1400, false },
        { "a minute apart", 1000, 61000, false },
        { "336 ms apart across the wrap", 0xffffff00u, 0x50u, true },
        { "4.4 s apart across the wrap", 0xffffff00u, 0x1000u, false },
        { "an hour apart across the wrap", 0xfffff000u, 3600000u, false },
        { "272 ms apart across 2^31", 0x7ffffff0u, 0x80000100u, true },
        { "a second apart across 2^31", 0x7ffffff0u, 0x800003f0u, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MainComponent::TitleBarDragArea area;
        area.setSize (1055, 60);

        area.mouseDown (pressAt (area, c.first));
        ASSERT_EQ (area.lastClickTime, remembered (c.first)) << "the first press starts a move";

        area.mouseDown (pressAt (area, c.second));
        EXPECT_EQ (area.lastClickTime, c.toggles ? 0 : remembered (c.second));

        // After a toggle the next press starts a move again, however soon.
        if (c.toggles)
        {
            area.mouseDown (pressAt (area, c.second + 10));
            EXPECT_EQ (area.lastClickTime, remembered (c.second + 10));
        }
    }
}
