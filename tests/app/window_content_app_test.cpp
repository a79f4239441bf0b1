// The window's content in the running application on a private X server: the
// drop zone, a file chosen in the file chooser or dragged from a "file
// manager" (a real XDND drag), the drop highlight, and the processing screen
// while the analysis runs.
//
// Screenshots of every state: run with NELVARO_SCREENSHOT_DIR set.
#include "support/app_harness.h"
#include "support/xdnd_file_drag.h"
#include "tests/app/app_test_support.h"
#include "tests/app/ui_test_support.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::accentRgb;
using nelvaro::test::isAccent;
using nelvaro::test::waitUntil;
using nelvaro::test::WindowGeometry;
using nelvaro::test::WindowId;

class WindowContentAppTest : public nelvaro::test::AppTest
{
protected:
    // Ten minutes of quiet noise: long enough that its analysis takes a few
    // seconds, so the processing screen can be watched.
    juce::File writeLongRecording (const juce::String& name)
    {
        juce::Random random (7);

        return nelvaro::test::writeWav (folder.file (name), 1, 600, [&random] (int, int, float* values) {
            values[0] = 0.05f * (random.nextFloat() * 2.0f - 1.0f);
        });
    }

    int accentPixelsIn (const WindowGeometry& area)
    {
        const auto image = screen->capture (area);
        int n = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (isAccent (image.getPixelAt (x, y).getARGB() & 0xffffff))
                    ++n;

        return n;
    }

    // The status text inside the ring, in the accent colour; the drop zone
    // has nothing there.
    bool showsProcessingScreen (const WindowGeometry& g)
    {
        return accentPixelsIn ({ g.x + g.width / 2 - 180, g.y + g.height / 2 + 30 - 24, 360, 48 }) > 50;
    }

    // The browse button's pill, at rest 4 pixels inside the button.
    bool showsDropZone (const WindowGeometry& g)
    {
        return screen->pixelAt (g.x + 100, g.y + g.height - 94 + 21) == accentRgb && ! showsProcessingScreen (g);
    }

    // The ring's arc has started: the ring just right of twelve o'clock.
    bool showsProgress (const WindowGeometry& g)
    {
        const double a = juce::degreesToRadians (5.0);
        return screen->pixelAt (g.x + g.width / 2 + (int) std::lround (180 * std::sin (a)),
                                g.y + g.height / 2 + 30 - (int) std::lround (180 * std::cos (a)))
            == accentRgb;
    }

    int redAt (int x, int y) { return (int) ((screen->pixelAt (x, y) >> 16) & 0xff); }

    // Clicks the browse button and waits for the framework's chooser; false
    // (with a failure) when none appeared.
    bool openChooser (const WindowGeometry& g, WindowGeometry& dialog)
    {
        screen->click (g.x + 180, g.y + g.height - 94 + 21);
        std::vector<WindowId> dialogs;

        if (! waitUntil (actionTimeout, [&] {
                dialogs = screen->windowsNamed ("Select an audio file");
                return ! dialogs.empty();
            }))
        {
            ADD_FAILURE() << "no file chooser appeared";
            return false;
        }

        dialog = screen->geometry (dialogs.front());
        return screen->waitUntilPainted (dialog);
    }

    // Types into the chooser's file name box (clicked first, for the keyboard
    // focus).
    void typeIntoChooser (const WindowGeometry& dialog, const juce::String& text)
    {
        screen->click (dialog.x + dialog.width / 2, dialog.y + dialog.height - 64);
        screen->typeText (text.toStdString());
    }

    bool chooserIsOpen() { return ! screen->windowsNamed ("Select an audio file").empty(); }

    // Escape in the chooser; true once it has gone. (The file name box keeps
    // Escape to itself: the keyboard focus goes to the dialog first, by a
    // click on its title.)
    bool cancelChooser (const WindowGeometry& dialog)
    {
        screen->click (dialog.x + dialog.width / 2, dialog.y + 8);
        screen->pressKey (XK_Escape);
        return waitUntil (actionTimeout, [&] { return ! chooserIsOpen(); });
    }

    // Starts the application and waits for its drop zone; nullptr (with a
    // failure) when it does not show.
    nelvaro::test::AppProcess* startOnTheDropZone (WindowId& window, WindowGeometry& g)
    {
        auto* app = startFirstInstance ({}, window);

        if (app == nullptr)
        {
            ADD_FAILURE() << "no window appeared";
            return nullptr;
        }

        g = screen->geometry (window);

        if (! screen->waitUntilPainted (g) || ! waitUntil (actionTimeout, [&] { return showsDropZone (g); }))
        {
            ADD_FAILURE() << "no drop zone";
            return nullptr;
        }

        return app;
    }
};
} // namespace

TEST_F (WindowContentAppTest, OpensAFileChosenInTheFileChooserAndShowsItsAnalysis)
{
    const auto file = writeLongRecording ("long take.wav");

    WindowId window = 0;
    WindowGeometry g;
    auto* app = startOnTheDropZone (window, g);
    ASSERT_NE (app, nullptr);
    screenshot ("drop-zone");

    // The browse button opens the framework's own chooser in a window of its own.
    WindowGeometry d;
    ASSERT_TRUE (openChooser (g, d));
    std::this_thread::sleep_for (300ms);
    screenshot ("file-chooser");

    // Type the path into the file name box: the first Return goes to the
    // file's folder and selects it, the second opens it.
    typeIntoChooser (d, file.getFullPathName());
    screen->pressKey (XK_Return);
    std::this_thread::sleep_for (300ms);
    screen->pressKey (XK_Return);

    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! chooserIsOpen(); })) << "the chooser stayed open";
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessingScreen (g); }))
        << "no processing screen";
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProgress (g); })) << "the ring never moved";
    screenshot ("processing");

    // A finished analysis shows the results screen: its "Save" pill.
    EXPECT_TRUE (
        waitUntil (180s, [&] { return nelvaro::test::showsResultsScreen (*screen, g) && ! showsDropZone (g); }));
    EXPECT_EQ (app->standardError().indexOf ("Processing Error"), -1);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (WindowContentAppTest, HighlightsWhileAnAudioFileIsDraggedOverAndOpensItWhenDropped)
{
    const auto file = writeLongRecording ("dragged take.WAV");
    const auto notes = folder.file ("notes.txt");
    ASSERT_TRUE (notes.replaceWithText ("not audio"));

    WindowId window = 0;
    WindowGeometry g;
    auto* app = startOnTheDropZone (window, g);
    ASSERT_NE (app, nullptr);

    const int px = g.x + 1000, py = g.y + 300;
    const int plainRed = redAt (px, py);

    // A text file is refused: no tint.
    {
        nelvaro::test::XdndFileDrag drag (screen->displayName(), { notes.getFullPathName() });
        ASSERT_TRUE (drag.connected());
        ASSERT_TRUE (drag.enter (window, g.x + 500, g.y + 400));
        std::this_thread::sleep_for (300ms);
        EXPECT_EQ (redAt (px, py), plainRed);
        drag.leave();
    }

    // An audio file (its extension in capitals) tints the whole drop zone
    // while it hovers; leaving takes the tint away.
    nelvaro::test::XdndFileDrag drag (screen->displayName(), { file.getFullPathName() });
    ASSERT_TRUE (drag.connected());
    ASSERT_TRUE (drag.enter (window, g.x + 500, g.y + 400));
    EXPECT_TRUE (drag.accepted());
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return redAt (px, py) > plainRed + 10; }))
        << "no highlight: red " << redAt (px, py) << " was " << plainRed;
    screenshot ("drop-highlight");

    drag.leave();
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return redAt (px, py) == plainRed; }));

    // Dropped: the processing screen shows the analysis of the file.
    ASSERT_TRUE (drag.enter (window, g.x + 600, g.y + 420));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return redAt (px, py) > plainRed + 10; }));
    ASSERT_TRUE (drag.drop()) << "the drop was not finished";
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessingScreen (g); })) << "no processing screen";

    // Closing while the analysis runs ends the application cleanly.
    closeAndExpectCleanExit (*app, window);
}

TEST_F (WindowContentAppTest, BrowseButtonsPillGrowsUnderTheMouseAndShrinksWhenItLeaves)
{
    WindowId window = 0;
    WindowGeometry g;
    auto* app = startOnTheDropZone (window, g);
    ASSERT_NE (app, nullptr);

    // The second row of the button: outside the pill at rest (4 pixels
    // inside the button), inside it once the pill fills the button.
    const int x = g.x + 180, buttonTop = g.y + g.height - 94;
    const auto topRow = [&] { return screen->pixelAt (x, buttonTop + 1); };
    ASSERT_NE (topRow(), accentRgb);

    screen->moveMouse (x, buttonTop + 21);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return topRow() == accentRgb; })) << "the pill did not grow";
    screenshot ("browse-button-hovered");

    screen->moveMouse (g.x + 600, g.y + 300);
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return topRow() != accentRgb; })) << "the pill did not shrink";
    EXPECT_EQ (screen->pixelAt (x, buttonTop + 21), accentRgb);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (WindowContentAppTest, ChooserStartsInTheFolderOfTheLastChosenFileAndACancelChangesNothing)
{
    // Files in a folder of their own, not the application's working folder.
    const auto takes = folder.file ("takes");
    ASSERT_TRUE (takes.createDirectory());
    const auto broken = takes.getChildFile ("broken.wav");
    ASSERT_TRUE (broken.replaceWithText ("not audio"));
    nelvaro::test::writeToneWav (takes.getChildFile ("tone.wav"), 1, 44100);

    WindowId window = 0;
    WindowGeometry g;
    auto* app = startOnTheDropZone (window, g);
    ASSERT_NE (app, nullptr);

    // Cancelled: the chooser goes and the drop zone stays.
    WindowGeometry d;
    ASSERT_TRUE (openChooser (g, d));
    ASSERT_TRUE (cancelChooser (d));
    std::this_thread::sleep_for (300ms);
    EXPECT_TRUE (showsDropZone (g));

    // A file that is not audio: the error, then a new drop zone.
    ASSERT_TRUE (openChooser (g, d));
    typeIntoChooser (d, broken.getFullPathName());
    screen->pressKey (XK_Return);
    std::this_thread::sleep_for (300ms);
    screen->pressKey (XK_Return);

    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! screen->windowsNamed ("Processing Error").empty(); }))
        << "no error for a file that is not audio";
    std::this_thread::sleep_for (300ms);
    screen->pressKey (XK_Return); // its OK button holds the keyboard focus
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return screen->windowsNamed ("Processing Error").empty(); }));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsDropZone (g); }));

    // The new drop zone's chooser starts in that file's folder: a bare name
    // from it opens the file.
    ASSERT_TRUE (openChooser (g, d));
    typeIntoChooser (d, "tone.wav");
    screen->pressKey (XK_Return);
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! chooserIsOpen(); }))
        << "the chooser did not start in the folder of the last chosen file";
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! showsDropZone (g); })) << "the file was not opened";
    std::this_thread::sleep_for (500ms);
    EXPECT_TRUE (screen->windowsNamed ("Processing Error").empty());

    closeAndExpectCleanExit (*app, window);
}

TEST_F (WindowContentAppTest, WhileTheChooserIsOpenADragIsRefusedAndLeavesNoTint)
{
    const auto file = writeLongRecording ("dropped take.wav");

    WindowId window = 0;
    WindowGeometry g;
    auto* app = startOnTheDropZone (window, g);
    ASSERT_NE (app, nullptr);

    const int px = g.x + 1000, py = g.y + 300;
    const int plainRed = redAt (px, py);

    WindowGeometry d;
    ASSERT_TRUE (openChooser (g, d));

    // The chooser holds the application modal: the framework would not
    // deliver a drop, so the drop zone does not take the drag (no tint), and
    // the drop does nothing.
    nelvaro::test::XdndFileDrag drag (screen->displayName(), { file.getFullPathName() });
    ASSERT_TRUE (drag.connected());
    ASSERT_TRUE (drag.enter (window, g.x + 100, g.y + 300));
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (redAt (px, py), plainRed);
    drag.drop();

    // Once the chooser is cancelled the drop zone is as it was.
    ASSERT_TRUE (cancelChooser (d));
    std::this_thread::sleep_for (300ms);
    EXPECT_TRUE (showsDropZone (g));
    EXPECT_EQ (redAt (px, py), plainRed) << "the drop zone stayed tinted";

    closeAndExpectCleanExit (*app, window);
}
