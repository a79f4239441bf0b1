// Events that a request with a reply has read into the X library's queue
// outside the framework's event handler reach their window through the pump.
// The test process connects the framework to an X server of its own.
// GoogleTest comes first: the X headers define names such as None.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/ui_test_support.h"
#include "platform/x11_event_queue.h"
#include "support/temp_folder.h"
#include "support/x11_screen.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

namespace
{
using namespace std::chrono_literals;

struct PointerWatcher : public juce::Component
{
    PointerWatcher() { setName ("X11EventPumpTest"); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::white);
        ++paints;
    }

    void mouseMove (const juce::MouseEvent& e) override
    {
        ++moves;
        lastMove = e.getPosition();
    }

    int paints = 0, moves = 0;
    juce::Point<int> lastMove;
};

// The framework keeps its connection until the process ends: the server
// lives as long (its folder and process go with the test process).
nelvaro::test::XvfbScreen* privateScreen()
{
    static nelvaro::test::TempFolder folder ("nelvaro_event_pump_test");
    static nelvaro::test::XvfbScreen screen (folder.dir);
    return screen.running() ? &screen : nullptr;
}
} // namespace

TEST (X11EventPump, HandsOnEventsThatARoundTripLeftInTheLibrarysQueue)
{
    if (juce::XWindowSystem::getInstanceWithoutCreating() != nullptr)
        GTEST_SKIP() << "the framework has a display connection already; run this test in a process of its own";

    auto* screen = privateScreen();
    ASSERT_NE (screen, nullptr) << "could not start Xvfb";
    ::setenv ("DISPLAY", screen->displayName().c_str(), 1);
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE (display, nullptr);

    PointerWatcher watcher;
    watcher.setBounds (100, 100, 200, 150);
    watcher.addToDesktop (0);
    watcher.setVisible (true);
    ASSERT_TRUE (
        nelvaro::test::pumpUntil ([&] { return watcher.paints > 0 && screen->pixelAt (150, 150) == 0xffffff; }, 20s))
        << "the window was not painted";

    // The pointer moves into the window; the server has sent the events once
    // the move's request has been answered. A pointer query on the
    // framework's connection, made here rather than in its event handler (as
    // its timers and repaints do), reads them into the library's queue.
    screen->moveMouse (180, 160);
    juce::Desktop::getMousePosition();
    ASSERT_GT (XEventsQueued (display, QueuedAlready), 0) << "the query left nothing in the queue";
    EXPECT_EQ (watcher.moves, 0);

    // The connection itself stays silent from now on; the pump hands on what
    // waits in the queue.
    X11EventPump pump;
    EXPECT_TRUE (nelvaro::test::pumpUntil ([&] { return watcher.moves > 0; }, 20s)) << "the move never arrived";
    EXPECT_EQ (watcher.lastMove, juce::Point<int> (80, 60));
    EXPECT_EQ (XEventsQueued (display, QueuedAlready), 0);

    watcher.removeFromDesktop();
}
