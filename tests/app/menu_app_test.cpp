// The main menu, the About and update dialogs and the support mail in the
// running application on a private X server, with the update checks answered
// by a real HTTP server on 127.0.0.1 (NELVARO_UPDATE_URL points the
// application at it) and a stand-in xdg-open, first on PATH, that records the
// URLs handed to the user's browser and mail program.
//
// Screenshots of every state: run with NELVARO_SCREENSHOT_DIR set.
#include "app/maker.h"
#include "support/app_harness.h"
#include "support/local_http_server.h"
#include "support/sanitizer.h"
#include "support/silent_network.h"
#include "tests/app/app_test_support.h"

#include <X11/keysym.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::accentRgb;
using nelvaro::test::DroppingPort;
using nelvaro::test::LocalHttpServer;
using nelvaro::test::SilentNameServer;
using nelvaro::test::waitUntil;
using nelvaro::test::WindowGeometry;
using nelvaro::test::WindowId;

constexpr unsigned long panelRgb = 0x1c1e20;

// How many children of the process have ended without being reaped.
int finishedChildren (pid_t parent)
{
    int count = 0;

    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto fields =
            juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

        if (fields.size() >= 2 && fields[0] == "Z" && fields[1].getIntValue() == (int) parent)
            ++count;
    }

    return count;
}

class MenuAppTest : public nelvaro::test::AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE (folder.file ("bin").createDirectory());
        const auto script = folder.file ("bin/xdg-open");
        // Like a real browser it talks on its standard output (which must not
        // end up in the application's); it records the URL as its last act.
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\necho 'browser started'\nprintf '%s\\n' \"$1\" >> '"
                                                 + opened().getFullPathName() + "'\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));
        reply (R"({"version":"1.1.0"})");
    }

    juce::File opened() const { return folder.file ("opened.txt"); }
    juce::StringArray openedUrls() const
    {
        return juce::StringArray::fromLines (opened().loadFileAsString().trimEnd());
    }

    // The next replies of the update server.
    void reply (const std::string& body, int status = 200, std::chrono::milliseconds delay = 0ms)
    {
        std::lock_guard<std::mutex> guard (lock);
        next.body = body;
        next.status = status;
        next.delay = delay;
    }

    std::vector<std::string> environment (const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> e { "NELVARO_UPDATE_URL=" + server.url ("/nelvaro/latest-version"),
                                     "PATH=" + folder.path ("bin") + ":/usr/bin:/bin" };
        e.insert (e.end(), more.begin(), more.end());
        return e;
    }

    // Starts the application (app, window, g) and waits until its window is
    // painted.
    bool start (const std::vector<std::string>& more = {})
    {
        app = startFirstInstance ({}, window, environment (more));

        if (app == nullptr)
        {
            ADD_FAILURE() << "no window appeared";
            return false;
        }

        g = screen->geometry (window);

        if (! screen->waitUntilPainted (g))
        {
            ADD_FAILURE() << "the window was not painted";
            return false;
        }

        return true;
    }

    // The menu button: 60 x 36 at (width - 206, -2) with the 32-pixel caption.
    static int menuButtonX (const WindowGeometry& g) { return g.x + g.width - 206 + 30; }
    static int menuButtonY (const WindowGeometry& g) { return g.y + 14; }

    // The update dot's centre: 8 pixels, 2 inside the button's top right corner.
    bool showsUpdateDot (const WindowGeometry& g)
    {
        return screen->pixelAt (g.x + g.width - 206 + 60 - 6, g.y - 2 + 2 + 4) == accentRgb;
    }

    std::optional<WindowGeometry> popupMenu()
    {
        for (const auto& w : screen->topLevelWindows())
            if (w.name != "Nelvaro" && w.geometry.width > 20 && w.geometry.height > 20)
                return w.geometry;

        return std::nullopt;
    }

    // The menu's background, 0xfe121314, as it comes out on the screen.
    static bool isMenuBackground (unsigned long rgb)
    {
        for (int shift : { 16, 8, 0 })
            if (const auto c = (rgb >> shift) & 0xff; c < 0x11 || c > 0x16)
                return false;

        return true;
    }

    // Clicks the menu button and waits for the popup to be painted.
    std::optional<WindowGeometry> openMenu (const WindowGeometry& g)
    {
        screen->click (menuButtonX (g), menuButtonY (g));
        std::optional<WindowGeometry> menu;
        waitUntil (actionTimeout, [&] {
            menu = popupMenu();
            return menu.has_value() && isMenuBackground (screen->pixelAt (menu->x + 10, menu->y + 10));
        });
        return menu;
    }

    // Clicks an item of the open menu (items are 28 high inside a 4-pixel
    // border) as a user does: the menu watches the pointer on a timer and
    // takes no click in its first 250 ms.
    void clickItem (const WindowGeometry& menu, int item)
    {
        screen->moveMouse (menu.x + 40, menu.y + 4 + 14 + 28 * item);
        std::this_thread::sleep_for (400ms);
        screen->mouseButton (true);
        std::this_thread::sleep_for (150ms);
        screen->mouseButton (false);
    }

    // Opens the menu and clicks its item (0: About, 1: Contact support, 2: Check for updates).
    bool choose (const WindowGeometry& g, int item)
    {
        const auto menu = openMenu (g);

        if (! menu)
            return false;

        clickItem (*menu, item);
        return waitUntil (actionTimeout, [&] { return ! popupMenu().has_value(); });
    }

    // A dialog's panel is 400 wide, centred; its colour shows just inside its left edge.
    bool showsDialog (const WindowGeometry& g) { return screen->pixelAt (g.centreX() - 190, g.centreY()) == panelRgb; }

    bool waitForDialog (const WindowGeometry& g, bool shown)
    {
        return waitUntil (actionTimeout, [&] { return showsDialog (g) == shown; });
    }

    // The update dialog with "Download": the accent pill 108 below the 238-high panel's top.
    bool showsDownloadButton (const WindowGeometry& g)
    {
        return screen->pixelAt (g.centreX(), g.y + g.height / 2 - 119 + 108 + 23) == accentRgb;
    }

    nelvaro::test::AppProcess* app = nullptr;
    WindowId window = 0;
    WindowGeometry g;
    std::mutex lock;
    LocalHttpServer::Reply next;
    LocalHttpServer server { [this] (const std::string&, const std::string&) {
        std::lock_guard<std::mutex> guard (lock);
        return next;
    } };
};
} // namespace

TEST_F (MenuAppTest, MenuOpensBelowTheButtonAndCloses)
{
    ASSERT_TRUE (start());

    const auto menu = openMenu (g);
    ASSERT_TRUE (menu.has_value()) << "no menu appeared";
    screenshot ("menu");

    // Below the button, three 28-pixel items in a 4-pixel border.
    EXPECT_GE (menu->y, g.y + 30) << *menu;
    EXPECT_NEAR (menu->x, g.x + g.width - 206, 4) << *menu;
    EXPECT_EQ (menu->height, 3 * 28 + 2 * 4) << *menu;

    // Its corners are rounded: just inside them the menu's own background,
    // in the very corners the window behind it (compared once the menu is gone).
    EXPECT_TRUE (isMenuBackground (screen->pixelAt (menu->x + 10, menu->y + 10)));
    const std::pair<int, int> corners[] = { { menu->x, menu->y },
                                            { menu->x + menu->width - 1, menu->y },
                                            { menu->x, menu->y + menu->height - 1 },
                                            { menu->x + menu->width - 1, menu->y + menu->height - 1 } };
    std::vector<unsigned long> cornerPixels;
    for (const auto& [x, y] : corners)
        cornerPixels.push_back (screen->pixelAt (x, y));

    // While it is open the button is toggled on: a faint wash behind "menu".
    const auto washed = screen->pixelAt (g.x + g.width - 206 + 3, g.y + 30);

    screen->pressKey (XK_Escape);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! popupMenu().has_value(); }));
    screen->moveMouse (g.centreX(), g.centreY());

    for (size_t i = 0; i < cornerPixels.size(); ++i)
        EXPECT_EQ (screen->pixelAt (corners[i].first, corners[i].second), cornerPixels[i]) << "corner " << i;

    EXPECT_TRUE (waitUntil (actionTimeout, [&] {
        return screen->pixelAt (g.x + g.width - 206 + 3, g.y + 30) != washed;
    })) << "the button stayed toggled on";

    // A click outside closes it too, and runs no command.
    ASSERT_TRUE (openMenu (g).has_value());
    screen->click (g.x + 200, g.y + 400);
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! popupMenu().has_value(); }));
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (showsDialog (g));
    EXPECT_FALSE (opened().exists());

    closeAndExpectCleanExit (*app, window);
}

TEST_F (MenuAppTest, BackgroundCheckLightsTheDotAndMarksTheMenuAndALaterCheckClearsThem)
{
    ASSERT_TRUE (start());

    // Without a newer version: no dot, and the menu's width for "Check for updates".
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return server.requests().size() == 1; })) << "no background check";
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (showsUpdateDot (g));
    const auto plainMenu = openMenu (g);
    ASSERT_TRUE (plainMenu.has_value());
    screen->pressKey (XK_Escape);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! popupMenu().has_value(); }));
    closeAndExpectCleanExit (*app, window);

    // A newer version: the dot after the background check, 2 seconds after start.
    reply (R"({"version":"1.2.0","url":"https://www.corvane.com/download"})");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE (start());
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsUpdateDot (g); })) << "no update dot";
    EXPECT_GE (std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ (server.requests().size(), 2u);
    screenshot ("dot");

    // " (new!)" makes the menu wider.
    const auto markedMenu = openMenu (g);
    ASSERT_TRUE (markedMenu.has_value());
    screenshot ("menu-new");
    EXPECT_GT (markedMenu->width, plainMenu->width + 20);

    // The user's check finds the same version now: "Up to date"; the dot
    // and the mark go.
    reply (R"({"version":"1.1.0"})");
    clickItem (*markedMenu, 2);
    ASSERT_TRUE (waitForDialog (g, true));
    EXPECT_FALSE (showsDownloadButton (g));
    screenshot ("up-to-date");
    screen->pressKey (XK_Escape);
    ASSERT_TRUE (waitForDialog (g, false));
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! showsUpdateDot (g); }));

    const auto clearedMenu = openMenu (g);
    ASSERT_TRUE (clearedMenu.has_value());
    EXPECT_EQ (clearedMenu->width, plainMenu->width);
    screen->pressKey (XK_Escape);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (MenuAppTest, AboutClosesWithEscapeOutsideClickAndCloseAndQuitsWithCtrlQ)
{
    ASSERT_TRUE (start());
    const auto background = screen->pixelAt (g.x + 10, g.y + 300);

    ASSERT_TRUE (choose (g, 0));
    ASSERT_TRUE (waitForDialog (g, true)) << "no About dialog";
    screenshot ("about");
    // Everything behind it is darkened.
    EXPECT_NE (screen->pixelAt (g.x + 10, g.y + 300), background);

    // Escape.
    screen->pressKey (XK_Escape);
    EXPECT_TRUE (waitForDialog (g, false));

    // A click on the darkened area, here on the drop zone's browse button:
    // only the dialog goes; no file chooser opens.
    ASSERT_TRUE (choose (g, 0));
    ASSERT_TRUE (waitForDialog (g, true));
    screen->click (g.x + 100, g.y + g.height - 94 + 21);
    EXPECT_TRUE (waitForDialog (g, false));
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (screen->topLevelWindows().size(), 1u) << "something opened behind the dialog";

    // A click on the panel, away from the buttons, keeps it; "Close" closes it.
    ASSERT_TRUE (choose (g, 0));
    ASSERT_TRUE (waitForDialog (g, true));
    screen->click (g.centreX() - 150, g.centreY() - 100);
    std::this_thread::sleep_for (300ms);
    EXPECT_TRUE (showsDialog (g));
    screen->click (g.centreX(), g.y + g.height / 2 - 140 + 210 + 23);
    EXPECT_TRUE (waitForDialog (g, false));

    // Ctrl+Q quits while it is shown.
    ASSERT_TRUE (choose (g, 0));
    ASSERT_TRUE (waitForDialog (g, true));
    screen->pressKey (XK_q, { XK_Control_L });
    ASSERT_TRUE (app->process->waitForExit (actionTimeout)) << "Ctrl+Q did not quit";
    EXPECT_EQ (app->process->exitCode(), 0) << app->standardError();
}

TEST_F (MenuAppTest, AboutLinkOpensTheMakersSiteLeavingNothingBehind)
{
    ASSERT_TRUE (start());
    ASSERT_TRUE (choose (g, 0));
    ASSERT_TRUE (waitForDialog (g, true));

    // The link: 60 x 24, 160 below the top of the 280-high panel.
    screen->click (g.centreX(), g.y + g.height / 2 - 140 + 160 + 12);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return opened().exists(); }));
    EXPECT_EQ (openedUrls(), juce::StringArray (makerWebSite));

    // The browser's launcher is reaped once it has ended, and what it said
    // did not reach the application's standard output.
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (finishedChildren (app->process->processId()), 0);
    screen->pressKey (XK_Escape);
    ASSERT_TRUE (waitForDialog (g, false));
    closeAndExpectCleanExit (*app, window);
    EXPECT_EQ (app->standardOutput(), "");
}

TEST_F (MenuAppTest, UpdateDialogOpensOnlyWebPagesAndSaysWhenTheCheckFailed)
{
    ASSERT_TRUE (start());
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return server.requests().size() == 1; }));

    // A newer version with a page: Download opens it in the browser.
    reply (R"({"version":"1.2.0","url":"https://www.corvane.com/download?v=1.2.0"})");
    ASSERT_TRUE (choose (g, 2));
    ASSERT_TRUE (waitForDialog (g, true));
    ASSERT_TRUE (showsDownloadButton (g));
    screen->moveMouse (g.centreX(), g.y + g.height / 2 - 119 + 108 + 23);
    // Hovered, the pill grows to the button's edge.
    EXPECT_TRUE (waitUntil (actionTimeout, [&] {
        return screen->pixelAt (g.centreX() - 64 + 1, g.y + g.height / 2 - 119 + 108 + 23) == accentRgb;
    }));
    screenshot ("update-available");
    screen->click (g.centreX(), g.y + g.height / 2 - 119 + 108 + 23);
    EXPECT_TRUE (waitForDialog (g, false));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return opened().exists(); }));
    EXPECT_EQ (openedUrls(), juce::StringArray ("https://www.corvane.com/download?v=1.2.0"));

    // A newer version whose "url" is no web page: no Download button, nothing opened.
    for (const auto* url : { "javascript:alert(1)", "file:///etc/passwd", "/usr/bin/xterm" })
    {
        SCOPED_TRACE (url);
        reply (std::string (R"({"version":"1.2.0","url":")") + url + "\"}");
        ASSERT_TRUE (choose (g, 2));
        ASSERT_TRUE (waitForDialog (g, true));
        EXPECT_FALSE (showsDownloadButton (g));
        screenshot ("no-download-page");
        // "OK" in the 192-high panel.
        screen->click (g.centreX(), g.y + g.height / 2 - 96 + 120 + 23);
        EXPECT_TRUE (waitForDialog (g, false));
    }

    // A server error: the dialog still comes (saying the check failed), with "OK".
    reply ("<html><body>Internal Server Error</body></html>", 500);
    ASSERT_TRUE (choose (g, 2));
    ASSERT_TRUE (waitForDialog (g, true)) << "no dialog after a failed check";
    EXPECT_FALSE (showsDownloadButton (g));
    screenshot ("check-failed");

    // Alt+F4 quits while it is shown.
    screen->pressKey (XK_F4, { XK_Alt_L });
    ASSERT_TRUE (app->process->waitForExit (actionTimeout)) << "Alt+F4 did not quit";
    EXPECT_EQ (app->process->exitCode(), 0) << app->standardError();
    EXPECT_EQ (openedUrls().size(), 1);
}

TEST_F (MenuAppTest, ContactSupportOpensAMailThatNamesTheCrashLog)
{
    const std::string subject = "mailto:support@corvane.com?subject=Nelvaro%20v1.1.0%20Support";

    // Without a crash log the link ends after the subject.
    {
        ASSERT_TRUE (start());
        ASSERT_TRUE (choose (g, 1));
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return opened().exists(); }));
        EXPECT_EQ (openedUrls(), juce::StringArray (subject.c_str()));
        closeAndExpectCleanExit (*app, window);
    }

    // With one, in a data folder whose path holds a blank, a backslash and
    // non-ASCII letters, the body names its path, escaped byte by byte.
    const auto dataHome = folder.file (juce::String::fromUTF8 ("data home\\j\xc3\xbcrgen"));
    const auto log = dataHome.getChildFile ("Corvane/Nelvaro/app/crash.log");
    ASSERT_TRUE (log.getParentDirectory().createDirectory());
    ASSERT_TRUE (log.replaceWithText ("Nelvaro v1.1.0\r\nOS: Test\r\nCRASH DETECTED\r\n"));
    opened().deleteFile();

    ASSERT_TRUE (start ({ "XDG_DATA_HOME=" + dataHome.getFullPathName().toStdString() }));
    ASSERT_TRUE (choose (g, 1));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return opened().exists(); }));

    const auto expected = juce::String (subject) + "&body=Note%3A%20A%20crash%20log%20is%20available%20at%3A%20"
                          + juce::URL::addEscapeChars (log.getFullPathName(), true);
    EXPECT_EQ (openedUrls(), juce::StringArray (expected));
    EXPECT_TRUE (expected.contains ("data%20home%5Cj%C3%BCrgen%2FCorvane%2FNelvaro%2Fapp%2Fcrash.log")) << expected;
    closeAndExpectCleanExit (*app, window);
}

// Quitting while update checks hang on a slow host: the checks are
// cancelled, not waited for, and a reply that comes while the application
// goes down reaches nothing of it.
TEST_F (MenuAppTest, QuitsCleanlyWhileACheckIsInFlight)
{
    for (const bool replyAsTheWindowGoes : { false, true })
    {
        SCOPED_TRACE (replyAsTheWindowGoes ? "reply as the window goes" : "reply held past the test");

        // The server holds every reply until it is released.
        std::atomic<bool> released { false };
        LocalHttpServer slow ([&released] (const std::string&, const std::string&) {
            waitUntil (60s, [&released] { return released.load(); });
            LocalHttpServer::Reply r;
            r.body = R"({"version":"1.2.0"})";
            return r;
        });

        struct ReleaseAtEnd
        {
            std::atomic<bool>& flag;
            ~ReleaseAtEnd() { flag = true; }
        } const releaseAtEnd { released };

        // The background check, and the user's check too.
        ASSERT_TRUE (start ({ "NELVARO_UPDATE_URL=" + slow.url ("/nelvaro/latest-version") }));
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return slow.requests().size() == 1; }));
        ASSERT_TRUE (choose (g, 2));
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return slow.requests().size() == 2; }));

        const auto closing = std::chrono::steady_clock::now();
        closeAndExpectCleanExit (*app, window, [&] {
            if (replyAsTheWindowGoes && ! released && appWindows().empty())
                released = true;
        });

        // The checks' own time-out is 10 s.
        const auto quitMs =
            std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - closing);
        EXPECT_LT (quitMs.count(), 6000);
        EXPECT_EQ (released.load(), replyAsTheWindowGoes);
        EXPECT_FALSE (folder.file ("home/.local/share/Corvane/Nelvaro/app/crash.log").exists());
    }
}

// Quitting while the background check waits on a network that does not
// answer: the window goes at once and the process ends soon after (the quit
// waits a quarter of a second at most for the checks), whether the name
// lookup hangs (the network library's cancel waits for it), the host drops
// the connection's packets (the cancel does not wake the check's wait for
// the connection, which lasts until its time-out) or the server never
// replies.
TEST_F (MenuAppTest, QuitsAtOnceWhateverTheNetworkDoes)
{
    if (::geteuid() != 0 || ! privateMounts)
        GTEST_SKIP() << "needs root: a name server on port 53 and a resolver configuration of the test's own";

    SilentNameServer names (folder.dir);
    ASSERT_TRUE (names.active());
    DroppingPort dropping;
    ASSERT_TRUE (dropping.dropsConnections());
    LocalHttpServer mute ([] (const std::string&, const std::string&) {
        LocalHttpServer::Reply r;
        r.body = R"({"version":"1.2.0"})";
        r.delay = 60s; // past the check's own time-out
        return r;
    });

    const std::string path = "/nelvaro/latest-version";
    const struct
    {
        const char* name;
        std::string url;
        std::function<bool()> inFlight;
    } cases[] = {
        // A name that the hosts file does not hold: the lookup asks the
        // silent server, and gives up after 2 x 5 s.
        { "a name server that never answers", "http://updates.nelvaro.test" + path,
          [&] { return names.queries() > 0; } },
        { "a host that drops the connection's packets", dropping.url (path),
          [&] { return dropping.connectionsBeingMade() > 0; } },
        { "a server that accepts and never replies", mute.url (path), [&] { return mute.requests().size() == 1; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (start ({ "NELVARO_UPDATE_URL=" + c.url }));

        // The background check starts two seconds after the window; the
        // close comes well into its wait, about 3.5 s after the start.
        ASSERT_TRUE (waitUntil (actionTimeout, c.inFlight));
        std::this_thread::sleep_for (1s);

        using Clock = std::chrono::steady_clock;
        const auto closing = Clock::now();
        const auto msSinceClosing = [&closing] {
            return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - closing).count();
        };
        std::optional<long long> windowGoneMs;
        closeAndExpectCleanExit (*app, window, [&] {
            if (! windowGoneMs && appWindows().empty())
                windowGoneMs = msSinceClosing();
        });
        const auto endedMs = msSinceClosing();

        // A sanitized application is several times slower in everything it
        // does on the way out (1.6 s from the close to the window's end
        // with ThreadSanitizer even while nothing waits on the network).
        const long long slowdown = NELVARO_TEST_SANITIZED ? 4 : 1;
        ASSERT_TRUE (windowGoneMs.has_value());
        EXPECT_LT (*windowGoneMs, 1000 * slowdown);
        EXPECT_LT (endedMs, 2000 * slowdown);
    }
}
