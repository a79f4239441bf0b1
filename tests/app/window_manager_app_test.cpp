// The application under a real window manager (Openbox, from Debian's
// archive, installed by scripts/setup) on a private X server: the window
// manager's own resize (Alt and a right-button drag anywhere in the window)
// stops at the application's minimum size, also after the window has been
// maximised and restored by its title strip.
//
// Openbox starts after the application's window is on the screen and takes
// it over; it reads its settings from /etc/xdg/openbox (the test's HOME and
// XDG folders hold none).
#include "support/app_harness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <thread>

using namespace nelvaro::test;
using namespace std::chrono_literals;

namespace
{
class WindowManagerAppTest : public AppTest
{
protected:
    void TearDown() override
    {
        windowManager.reset();
        AppTest::TearDown();
    }

    // Starts Openbox on the screen and waits until it has taken the window
    // over (put it into a frame of its own); false when it has not.
    bool startWindowManager (WindowId window)
    {
        windowManager = std::make_unique<ChildProcess> (std::vector<std::string> { "openbox" }, appEnvironment(),
                                                        folder.file ("openbox.out"), folder.file ("openbox.err"));

        return windowManager->started() && waitUntil (actionTimeout, [&] {
                   ::Window root = 0, parent = 0, *children = nullptr;
                   unsigned int count = 0;

                   if (XQueryTree (screen->connection(), window, &root, &parent, &children, &count) == 0)
                       return false;

                   if (children != nullptr)
                       XFree (children);

                   return parent != root;
               });
    }

    // Openbox's resize: Alt held, the right button dragged from a point in
    // the window's lower right quarter by (dx, dy) in ten steps.
    void altResize (const WindowGeometry& g, int dx, int dy)
    {
        const int x = g.x + g.width - 150, y = g.y + g.height - 150;
        screen->moveMouse (x, y);
        screen->holdKey (XK_Alt_L, true);
        screen->mouseButton (true, 3);

        for (int step = 1; step <= 10; ++step)
            screen->moveMouse (x + dx * step / 10, y + dy * step / 10);

        screen->mouseButton (false, 3);
        screen->holdKey (XK_Alt_L, false);
    }

    bool waitForSize (WindowId window, int width, int height)
    {
        return waitUntil (actionTimeout, [&] {
            const auto g = screen->geometry (window);
            return g.width == width && g.height == height;
        });
    }

    std::unique_ptr<ChildProcess> windowManager;
};
} // namespace

TEST_F (WindowManagerAppTest, TheWindowManagersResizeStopsAtTheMinimumSizeAlsoAfterMaximiseAndRestore)
{
    WindowId window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    ASSERT_TRUE (screen->waitUntilPainted (screen->geometry (window)));
    ASSERT_TRUE (startWindowManager (window))
        << "Openbox did not take the window over: " << folder.file ("openbox.err").loadFileAsString();
    std::this_thread::sleep_for (300ms);

    // Shrunk by far more than the window has to give: it stops at 916 x 660.
    auto g = screen->geometry (window);
    altResize (g, -700, -600);
    EXPECT_TRUE (waitForSize (window, 916, 660)) << screen->geometry (window);
    screenshot ("shrunk-by-the-window-manager");

    // Maximised and restored by the title strip, then shrunk again.
    g = screen->geometry (window);
    screen->doubleClick (g.x + 300, g.y + 20);
    ASSERT_TRUE (waitForSize (window, screen->width(), screen->height())) << screen->geometry (window);
    std::this_thread::sleep_for (500ms);
    screen->doubleClick (300, 20);
    ASSERT_TRUE (waitForSize (window, 916, 660)) << screen->geometry (window);
    std::this_thread::sleep_for (500ms);

    g = screen->geometry (window);
    altResize (g, -500, -400);
    std::this_thread::sleep_for (500ms);
    EXPECT_TRUE (waitForSize (window, 916, 660)) << screen->geometry (window);

    // Grown by the window manager, then shrunk past the minimum once more.
    g = screen->geometry (window);
    altResize (g, 200, 100);
    EXPECT_TRUE (waitForSize (window, 1116, 760)) << screen->geometry (window);
    g = screen->geometry (window);
    altResize (g, -800, -700);
    EXPECT_TRUE (waitForSize (window, 916, 660)) << screen->geometry (window);

    closeAndExpectCleanExit (*app, window);
}
