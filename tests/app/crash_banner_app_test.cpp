// The crash banner and the caption buttons in the real window on a private X
// server. A crash log left in the application's data folder shows the banner
// at the next start; "Send report" hands the crash mail to the mail program
// (a stand-in xdg-open first on PATH records what it is given) and deletes
// the log, the X deletes it without a mail, and a mail program that cannot be
// started keeps the log and says where it is. The caption buttons light up
// under the pointer, minimise, maximise and restore (with the glyph to
// match) and close the application.
#include "app/mail_url.h"
#include "platform/user_data_folder.h"
#include "support/app_harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

using namespace nelvaro::test;
using namespace std::chrono_literals;

namespace
{
constexpr unsigned long bannerOrange = 0xff8c00;

juce::Colour colourOf (unsigned long pixel)
{
    return juce::Colour ((juce::uint32) (0xff000000 | pixel));
}

bool isNear (unsigned long pixel, juce::Colour c)
{
    const auto p = colourOf (pixel);
    return std::abs (p.getRed() - c.getRed()) <= 2 && std::abs (p.getGreen() - c.getGreen()) <= 2
           && std::abs (p.getBlue() - c.getBlue()) <= 2;
}

const juce::String report = "Nelvaro v1.1.0\r\nOS: Debian GNU/Linux 12 (bookworm)\r\nCRASH DETECTED\r\n";

class CrashBannerAppTest : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE (bin().createDirectory());

        // A window manager creates this atom before any application starts;
        // the application looks for it only at its start, to ask for minimising.
        XInternAtom (screen->connection(), "WM_CHANGE_STATE", False);
        XSync (screen->connection(), False);
    }

    juce::File crashLog() const { return folder.file ("home/.local/share/Corvane/Nelvaro/app/crash.log"); }
    juce::File bin() const { return folder.file ("bin"); }
    juce::File mailRecord() const { return folder.file ("mail.txt"); }

    void leaveCrashLog()
    {
        ASSERT_TRUE (crashLog().getParentDirectory().createDirectory());
        ASSERT_TRUE (crashLog().replaceWithData (report.toRawUTF8(), report.getNumBytesAsUTF8()));
    }

    // The mail program: an xdg-open that records its argument and exits with
    // the given code; with answerLater, only once answerNow() has been called
    // (or its folder has gone with the test: an answer that the next case
    // deletes before it looks must not leave it waiting for ever); with a
    // delay, that many seconds later.
    void installMailProgram (int exitCode, bool answerLater = false, double delaySeconds = 0.0)
    {
        const auto script = bin().getChildFile ("xdg-open");
        const juce::String wait = "while [ ! -e '" + answerFile().getFullPathName() + "' ] && [ -d '"
                                  + bin().getFullPathName() + "' ]; do sleep 0.05; done\n";
        const juce::String delay = delaySeconds > 0.0 ? "sleep " + juce::String (delaySeconds, 2) + "\n" : "";
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nprintf '%s' \"$1\" > '" + mailRecord().getFullPathName()
                                                 + "'\n" + (answerLater ? wait : juce::String()) + delay + "exit "
                                                 + juce::String (exitCode) + "\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));
    }

    juce::File answerFile() const { return folder.file ("answer"); }
    void answerNow() { ASSERT_TRUE (answerFile().create()); }

    std::vector<std::string> withMailProgram() const
    {
        const auto* path = std::getenv ("PATH");
        return { "PATH=" + bin().getFullPathName().toStdString() + ":" + (path != nullptr ? path : "/usr/bin:/bin") };
    }

    AppProcess* start (WindowId& window)
    {
        auto* app = startFirstInstance ({}, window, withMailProgram());

        if (app != nullptr)
        {
            g = screen->geometry (window);
            EXPECT_TRUE (screen->waitUntilPainted (g));
            std::this_thread::sleep_for (300ms); // the last layout after the frame is installed
        }

        return app;
    }

    // A start after a crash: the log in place, a mail program that exits with
    // the given code, and the banner on screen.
    AppProcess* startAfterCrash (int mailProgramExitCode, WindowId& window, bool answerLater = false,
                                 double mailProgramDelaySeconds = 0.0)
    {
        leaveCrashLog();
        installMailProgram (mailProgramExitCode, answerLater, mailProgramDelaySeconds);

        if (HasFatalFailure())
            return nullptr;

        auto* app = start (window);

        if (app != nullptr && ! waitForBanner (true))
        {
            ADD_FAILURE() << "no banner";
            return nullptr;
        }

        return app;
    }

    bool bannerShown() { return screen->pixelAt (g.x + 8, g.y + g.height - 3) == bannerOrange; }

    bool waitForBanner (bool shown)
    {
        return waitUntil (actionTimeout, [&] { return bannerShown() == shown; });
    }

    // Centres of the banner's buttons and of the caption buttons.
    juce::Point<int> sendReportButton() const { return { g.x + g.width - 152 + 52, g.y + g.height - 36 + 18 }; }
    juce::Point<int> dismissButton() const { return { g.x + g.width - 40 + 14, g.y + g.height - 36 + 18 }; }
    juce::Point<int> captionButton (int index) const { return { g.x + g.width - 138 + 46 * index + 23, g.y + 16 }; }

    // Whether the drop zone's "open file browser" pill shows the white
    // keyboard-focus outline: white along the pill's top edge (at rest the
    // pill lies 4 pixels inside its button, 94 pixels above the zone's
    // bottom), where the pill alone is accent red.
    bool browsePillOutlined (bool bannerShown)
    {
        const int zoneBottom = g.y + g.height - (bannerShown ? 36 : 0);
        const auto edge = screen->capture ({ g.x + 110, zoneBottom - 94 + 4 - 1, 140, 3 });
        int white = 0;

        for (int y = 0; y < edge.getHeight(); ++y)
            for (int x = 0; x < edge.getWidth(); ++x)
                if (edge.getPixelAt (x, y).getBrightness() > 0.9f && edge.getPixelAt (x, y).getSaturation() < 0.1f)
                    ++white;

        return white > 20;
    }

    // The window loses the keyboard focus and gets it back, as when the user
    // switches to another program and back.
    void refocus (WindowId window)
    {
        XSetInputFocus (screen->connection(), PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync (screen->connection(), False);
        std::this_thread::sleep_for (300ms);
        XSetInputFocus (screen->connection(), window, RevertToParent, CurrentTime);
        XSync (screen->connection(), False);
        std::this_thread::sleep_for (300ms);
    }

    WindowGeometry g;
};
} // namespace

TEST_F (CrashBannerAppTest, SendReportMailsTheLogThenDeletesItAndTheBanner)
{
    WindowId window = 0;
    auto* app = startAfterCrash (0, window, true); // a mail program that takes its time
    ASSERT_NE (app, nullptr);

    // The strip is 36 pixels high; above it the screen.
    EXPECT_EQ (screen->pixelAt (g.x + 8, g.y + g.height - 36), bannerOrange);
    EXPECT_NE (screen->pixelAt (g.x + 8, g.y + g.height - 37), bannerOrange);
    screenshot ("banner");

    screen->click (sendReportButton().x, sendReportButton().y);

    // The window never waits for the mail program: the banner goes at once,
    // while the mail program has not answered and the log is still there.
    ASSERT_TRUE (waitForBanner (false));
    EXPECT_TRUE (crashLog().existsAsFile()) << "the log went before the mail program answered";
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return mailRecord().existsAsFile(); }));
    screenshot ("after-send-report");

    // Once the mail program has started, the log goes.
    answerNow();
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! crashLog().exists(); })) << "the log was kept";
    EXPECT_EQ (mailRecord().loadFileAsString(), crashReportMailUrl (report));

    closeAndExpectCleanExit (*app, window);
}

TEST_F (CrashBannerAppTest, QuittingBeforeTheMailProgramAnswersStillDeletesTheLogOnceItHasStarted)
{
    // The user quits right after "Send report", before the mail program's
    // start is known. The quit waits for it (the launcher waits 3 s at
    // most): a started mail program takes the log with it, a failed one
    // leaves it for the next start.
    struct Case
    {
        const char* name;
        int exitCode;
        bool answerLater; // answers only at the end of the case
        double delaySeconds;
        bool logKept;
    };

    const Case cases[] = {
        { "mail program still running when the launcher stops waiting", 0, true, 0.0, false },
        { "mail program reports its start a second later", 0, false, 1.0, false },
        { "mail program fails a second later", 3, false, 1.0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        answerFile().deleteFile();
        mailRecord().deleteFile();

        WindowId window = 0;
        auto* app = startAfterCrash (c.exitCode, window, c.answerLater, c.delaySeconds);
        ASSERT_NE (app, nullptr);

        screen->click (sendReportButton().x, sendReportButton().y);
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return mailRecord().existsAsFile(); }))
            << "the mail program was not started";

        closeAndExpectCleanExit (*app, window);
        EXPECT_EQ (crashLog().existsAsFile(), c.logKept);
        EXPECT_EQ (mailRecord().loadFileAsString(), crashReportMailUrl (report));

        answerNow(); // a mail program still waiting ends
    }
}

TEST_F (CrashBannerAppTest, ACrashLeavesTheLogAndTheNextStartShowsTheBanner)
{
    const rlimit noCoreFiles { 0, 0 }; // for the application started from here
    ASSERT_EQ (setrlimit (RLIMIT_CORE, &noCoreFiles), 0);

    WindowId window = 0;
    auto* app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    EXPECT_FALSE (bannerShown());
    EXPECT_FALSE (crashLog().exists());

    ::kill (app->process->processId(), SIGSEGV);
    ASSERT_TRUE (app->process->waitForExit (actionTimeout));
    EXPECT_EQ (app->process->terminatingSignal(), SIGSEGV) << "the process must still end by the signal";

    const auto osName = distributionName().isEmpty() ? juce::String ("Unknown OS") : distributionName();
    EXPECT_EQ (crashLog().loadFileAsString(), "Nelvaro v1.1.0\r\nOS: " + osName + "\r\nCRASH DETECTED\r\n");

    app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    EXPECT_TRUE (waitForBanner (true));
    closeAndExpectCleanExit (*app, window);
    EXPECT_TRUE (crashLog().existsAsFile()) << "only the banner's buttons remove the log";
}

TEST_F (CrashBannerAppTest, TheXDeletesTheLogWithoutAMailAndTheBannerStaysAway)
{
    WindowId window = 0;
    auto* app = startAfterCrash (0, window);
    ASSERT_NE (app, nullptr);

    screen->click (dismissButton().x, dismissButton().y);

    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! crashLog().exists(); })) << "the log was kept";
    EXPECT_TRUE (waitForBanner (false));
    EXPECT_FALSE (mailRecord().exists()) << "no mail for a dismissed banner";
    closeAndExpectCleanExit (*app, window);

    // The next start shows no banner.
    app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    std::this_thread::sleep_for (500ms);
    EXPECT_FALSE (bannerShown());
    closeAndExpectCleanExit (*app, window);
}

TEST_F (CrashBannerAppTest, WithoutAMailProgramTheLogIsKeptAndTheUserToldWhereItIs)
{
    WindowId window = 0;
    auto* app = startAfterCrash (3, window); // xdg-open's answer: no program for mailto: links
    ASSERT_NE (app, nullptr);

    screen->click (sendReportButton().x, sendReportButton().y);

    // A message names the log's place; the banner goes for this run.
    std::vector<WindowId> message;
    ASSERT_TRUE (waitUntil (actionTimeout, [&] {
        message = screen->windowsNamed ("Could not open a mail program");
        return ! message.empty();
    })) << "no message";
    EXPECT_TRUE (waitForBanner (false));
    EXPECT_EQ (mailRecord().loadFileAsString(), crashReportMailUrl (report));
    EXPECT_EQ (crashLog().loadFileAsString(), report);
    screenshot ("no-mail-program");

    // Its one button, "OK", sits centred 40 pixels above its bottom edge.
    const auto box = screen->geometry (message.front());
    screen->click (box.centreX(), box.y + box.height - 40);
    EXPECT_TRUE (
        waitUntil (actionTimeout, [&] { return screen->windowsNamed ("Could not open a mail program").empty(); }));
    closeAndExpectCleanExit (*app, window);

    // The log is still there, so the banner comes back at the next start.
    app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    EXPECT_TRUE (waitForBanner (true));
    closeAndExpectCleanExit (*app, window);
}

TEST_F (CrashBannerAppTest, CaptionButtonsLightUpMaximiseRestoreMinimiseAndClose)
{
    WindowId window = 0;
    auto* app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    EXPECT_FALSE (bannerShown());

    // Hovered: minimise and maximise lit with translucent white over what
    // lies behind them, close red with a white cross; leaving clears it.
    const auto spot = [&] (int index) { return captionButton (index) + juce::Point<int> (-20, 12); };
    std::vector<unsigned long> atRest;
    for (int i = 0; i < 3; ++i)
        atRest.push_back (screen->pixelAt (spot (i).x, spot (i).y));

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const auto lit =
            i == 2 ? juce::Colour (0xffe81123) : colourOf (atRest[(size_t) i]).overlaidWith (juce::Colour (0x1affffff));
        screen->moveMouse (captionButton (i).x, captionButton (i).y);
        EXPECT_TRUE (waitUntil (actionTimeout, [&] { return isNear (screen->pixelAt (spot (i).x, spot (i).y), lit); }))
            << std::hex << screen->pixelAt (spot (i).x, spot (i).y);

        if (i == 2)
        {
            EXPECT_GT (colourOf (screen->pixelAt (captionButton (2).x, captionButton (2).y)).getPerceivedBrightness(),
                       0.95f)
                << "white cross";
            screenshot ("close-hovered");
        }
        else if (i == 1)
        {
            screenshot ("maximise-hovered");
        }

        screen->moveMouse (g.centreX(), g.centreY());
        EXPECT_TRUE (
            waitUntil (actionTimeout, [&] { return screen->pixelAt (spot (i).x, spot (i).y) == atRest[(size_t) i]; }));
    }

    // Maximise: the whole screen, and the restore glyph; restore: back to the
    // old place and the maximise glyph. Pixels that only one glyph covers
    // tell them apart (the ground behind them has light speckles).
    const auto glyphLit = [&] (std::initializer_list<std::pair<int, int>> offsets) {
        int lit = 0;
        for (const auto& [dx, dy] : offsets)
            if (colourOf (screen->pixelAt (captionButton (1).x + dx, captionButton (1).y + dy)).getPerceivedBrightness()
                > 0.75f)
                ++lit;
        return lit;
    };
    const auto showsRestoreGlyph = [&] {
        return glyphLit ({ { -3, -3 }, { -3, 0 }, { -1, 2 }, { 2, 0 } }) >= 3
               && glyphLit ({ { -5, -5 }, { 4, 4 }, { 3, 4 }, { -4, -5 } }) <= 1;
    };
    const auto showsMaximiseGlyph = [&] {
        return glyphLit ({ { -5, -5 }, { 4, 4 }, { 3, 4 }, { -4, -5 } }) >= 3
               && glyphLit ({ { -3, -3 }, { -3, 0 }, { -1, 2 }, { 2, 0 } }) <= 1;
    };
    EXPECT_TRUE (showsMaximiseGlyph());

    screen->click (captionButton (1).x, captionButton (1).y);
    ASSERT_TRUE (screen->waitForGeometry (window, { 0, 0, screen->width(), screen->height() }))
        << screen->geometry (window);
    const auto normal = g;
    g = screen->geometry (window);
    screen->moveMouse (g.centreX(), g.centreY());
    EXPECT_TRUE (waitUntil (actionTimeout, showsRestoreGlyph)) << "no restore glyph";
    screenshot ("maximised");

    screen->click (captionButton (1).x, captionButton (1).y);
    ASSERT_TRUE (screen->waitForGeometry (window, normal)) << screen->geometry (window);
    g = normal;
    screen->moveMouse (g.centreX(), g.centreY());
    EXPECT_TRUE (waitUntil (actionTimeout, showsMaximiseGlyph)) << "no maximise glyph";

    // Minimise: the window asks the window manager to iconify it.
    auto* display = screen->connection();
    const auto changeState = XInternAtom (display, "WM_CHANGE_STATE", False);
    XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
    XSync (display, False);
    screen->click (captionButton (0).x, captionButton (0).y);
    bool iconifyRequested = false;
    waitUntil (actionTimeout, [&] {
        while (XPending (display) > 0)
        {
            XEvent event {};
            XNextEvent (display, &event);

            if (event.type == ClientMessage && event.xclient.message_type == changeState
                && event.xclient.window == window && event.xclient.data.l[0] == IconicState)
                iconifyRequested = true;
        }
        return iconifyRequested;
    });
    XSelectInput (display, DefaultRootWindow (display), NoEventMask);
    EXPECT_TRUE (iconifyRequested);

    // Close: the application quits cleanly.
    screen->click (captionButton (2).x, captionButton (2).y);
    ASSERT_TRUE (app->process->waitForExit (actionTimeout)) << "the application did not quit";
    EXPECT_EQ (app->process->exitCode(), 0) << app->standardError();
}

TEST_F (CrashBannerAppTest, TitleBarTogglesOnlyOnASecondQuickPress)
{
    WindowId window = 0;
    auto* app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";

    // Two presses well apart: two moves (of nothing), no toggle.
    screen->click (g.x + 300, g.y + 20);
    std::this_thread::sleep_for (700ms);
    screen->click (g.x + 300, g.y + 20);
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (screen->geometry (window), g);

    // A press on the caption buttons never moves the window.
    screen->drag (captionButton (1).x, captionButton (1).y, captionButton (1).x - 100, captionButton (1).y + 80);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (screen->geometry (window), g);

    // Two quick presses: maximised; two more: restored.
    screen->click (g.x + 300, g.y + 20);
    screen->click (g.x + 300, g.y + 20);
    EXPECT_TRUE (screen->waitForGeometry (window, { 0, 0, screen->width(), screen->height() }))
        << screen->geometry (window);
    std::this_thread::sleep_for (500ms);
    screen->click (300, 20);
    screen->click (300, 20);
    EXPECT_TRUE (screen->waitForGeometry (window, g)) << screen->geometry (window);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (CrashBannerAppTest, NoButtonShowsAFocusOutlineUntilTheKeyboardIsUsed)
{
    // At start-up, and when the window gets the keyboard focus back.
    WindowId window = 0;
    auto* app = start (window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    EXPECT_FALSE (browsePillOutlined (false));
    screenshot ("start-up");
    refocus (window);
    EXPECT_FALSE (browsePillOutlined (false)) << "after the focus came back";

    // Clicks on what takes no keys: the screen's background, the title bar,
    // the caption buttons (maximise and restore).
    screen->click (g.centreX(), g.centreY());
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (browsePillOutlined (false)) << "after a click on the background";
    screen->click (g.x + 300, g.y + 20);
    std::this_thread::sleep_for (500ms); // no second press within 400 ms
    EXPECT_FALSE (browsePillOutlined (false)) << "after a click on the title bar";

    const auto normal = g;
    screen->click (captionButton (1).x, captionButton (1).y);
    ASSERT_TRUE (screen->waitForGeometry (window, { 0, 0, screen->width(), screen->height() }));
    g = screen->geometry (window);
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (browsePillOutlined (false)) << "after the maximise button";
    screenshot ("maximised");
    screen->click (captionButton (1).x, captionButton (1).y);
    ASSERT_TRUE (screen->waitForGeometry (window, normal));
    g = normal;
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (browsePillOutlined (false)) << "after the restore button";
    closeAndExpectCleanExit (*app, window);

    // With the banner, and after its X has removed it.
    app = startAfterCrash (0, window);
    ASSERT_NE (app, nullptr);
    EXPECT_FALSE (browsePillOutlined (true));
    screen->click (dismissButton().x, dismissButton().y);
    ASSERT_TRUE (waitForBanner (false));
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (browsePillOutlined (false)) << "after the banner went";
    refocus (window);
    EXPECT_FALSE (browsePillOutlined (false)) << "after the focus came back";
    closeAndExpectCleanExit (*app, window);
}
