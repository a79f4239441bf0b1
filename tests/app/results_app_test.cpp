// The road of a file through the running application, on a private X server
// with a private PulseAudio null sink as its audio output: a file named on
// the command line is analysed and shown on the results screen; it plays
// until the position moves, seeks, switches between the processed and the
// original sound, changes the strength, saves the processed sound (with the
// overwrite question and a cancelled save) and the original (with a
// cancelled copy), and goes back to the drop zone for a new file; a save onto
// the working copy is refused.
//
// Screenshots of every state: run with NELVARO_SCREENSHOT_DIR set.
#include "support/null_sink_audio_server.h"
#include "support/open_gate.h"
#include "support/small_disk.h"
#include "tests/app/results_screen_app_test.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::accentRgb;
using nelvaro::test::isAccent;
using nelvaro::test::waitUntil;
using nelvaro::test::writeToneInNoise;

constexpr unsigned long barRgb = 0xe3e2e1;
constexpr unsigned long panelRgb = 0x1c1e20;
constexpr int minutes = 20;

class ResultsAppTest : public nelvaro::test::ResultsScreenAppTest
{
protected:
    void SetUp() override
    {
        ResultsScreenAppTest::SetUp();
        ASSERT_TRUE (folder.file ("out").createDirectory());
    }

    void startAudio()
    {
        ASSERT_TRUE (folder.file ("pulse").createDirectory());
        audio = std::make_unique<nelvaro::test::NullSinkAudioServer> (folder.file ("pulse"));
        ASSERT_TRUE (audio->isRunning()) << audio->log();
    }

    void TearDown() override
    {
        ResultsScreenAppTest::TearDown();
        audio.reset();

        smallDisk.reset();
    }

    // A folder on a file system of 1 MB (the test runs in a mount namespace
    // of its own); an empty file when it cannot be made.
    juce::File makeSmallDisk()
    {
        smallDisk = std::make_unique<nelvaro::test::SmallDisk> (folder.file ("small disk"), "1m");
        return smallDisk->mounted() ? smallDisk->folder : juce::File();
    }

    // Waits for the alert window of that title, takes a screenshot and
    // closes it with its button.
    void expectAlert (const std::string& title, const std::string& label)
    {
        ASSERT_NE (waitForWindow (title), 0u) << "no alert \"" << title << "\"";
        screenshot (label);
        screen->pressKey (XK_Return);
        EXPECT_TRUE (waitUntil (actionTimeout, [&] { return screen->windowsNamed (title).empty(); }));

        // A window manager gives the main window the keyboard back when the
        // alert goes; none runs here, so the test does it.
        XSetInputFocus (screen->connection(), window, RevertToParent, CurrentTime);
        XSync (screen->connection(), False);
    }

    // The top of the results screen's content follows the window's height.
    float top() const { return 223.0f + 0.38f * ((float) g.height - 583.0f); }
    float columnWidth() const { return ((float) g.width - 148.0f) * 0.5f; }
    float barWidth() const { return (float) g.width - 96.0f; }

    // The drop zone's browse button.
    bool showsDropZone()
    {
        return screen->pixelAt (g.x + 100, g.y + g.height - 94 + 21) == accentRgb && ! showsResults();
    }

    // The top of the pause icon's right bar, outside the play triangle.
    bool showsPause() { return isAccent (screen->pixelAt (X (57), Y (top() + 93))); }

    // The played part of the bar reaches the fraction f (the playhead dot,
    // 16 across, lies around the position).
    bool playedBeyond (float f) { return screen->pixelAt (X (48 + f * barWidth() - 12), Y (top() + 73)) == accentRgb; }
    bool unplayedAt (float f) { return screen->pixelAt (X (48 + f * barWidth() + 12), Y (top() + 73)) == barRgb; }

    // The switch's right half is accent while the processed sound is selected.
    bool showsProcessed()
    {
        const float rx = 48 + columnWidth() + 52;
        return isAccent (screen->pixelAt (X (rx + 34), Y (top() + 240)));
    }

    // The strength slider's thumb sits at value v (-5 to +5).
    bool thumbAt (float v)
    {
        const float x = 48 + columnWidth() * (v + 5.0f) / 10.0f;
        return isAccent (screen->pixelAt (X (x + 7), Y (top() + 240)))
               && ! isAccent (screen->pixelAt (X (x + 40), Y (top() + 240)));
    }

    juce::Image timeText() { return screen->capture ({ X (80), Y (top() + 88), 80, 20 }); }

    static bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }

    // The save overlay's "Cancel" pill: 120 x 38 below the middle of the
    // screen. Its left end, 2 pixels in, is covered only while it is hovered.
    int cancelX() const { return X ((float) (g.width / 2 - 60)); }
    int cancelY() const { return Y ((float) (g.height / 2 + 86)); }
    bool cancelHovered() { return screen->pixelAt (cancelX() + 2, cancelY() + 19) != panelRgb; }

    // Clicks "Cancel" and returns once the application has handled the click:
    // the pointer then leaves the button, and the application can show the
    // button at rest only after it has handled that move, which the X server
    // delivers after the click.
    void clickCancelAndWaitUntilHandled()
    {
        screen->moveMouse (cancelX() + 60, cancelY() + 19);
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return cancelHovered(); })) << "no hover on Cancel";
        screen->click (cancelX() + 60, cancelY() + 19);
        screen->moveMouse (g.centreX(), g.centreY() - 100); // on the panel, above the ring
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! cancelHovered(); })) << "the click was not handled";
    }

    std::unique_ptr<nelvaro::test::NullSinkAudioServer> audio;
    std::unique_ptr<nelvaro::test::SmallDisk> smallDisk;
};
} // namespace

TEST_F (ResultsAppTest, FromTheCommandLineToSavedFilesAndBack)
{
    startAudio();
    const auto input = writeToneInNoise (folder.file ("interview take.wav"), minutes * 60, 11);

    app = startFirstInstance ({ input.getFullPathName().toStdString() }, window, audio->clientEnvironment());
    ASSERT_NE (app, nullptr) << "no window appeared";
    g = screen->geometry (window);
    ASSERT_TRUE (screen->waitUntilPainted (g));
    std::this_thread::sleep_for (700ms);
    screenshot ("processing");

    ASSERT_TRUE (waitUntil (180s, [&] { return showsResults(); })) << "no results screen\n" << app->standardError();

    // A click on an empty part of the screen: the window has the keyboard.
    screen->click (X (700), Y (150));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessed() && thumbAt (0.0f); }));
    std::this_thread::sleep_for (500ms); // the waveform fills in
    screenshot ("results");

    // Play until the position moves: the time changes from 00:00.
    const auto atStart = timeText();
    screen->pressKey (XK_space);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsPause(); }));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! sameImage (timeText(), atStart); }))
        << "the play position did not move";
    screenshot ("playing");

    // Seek by a click on the waveform, half way: the played part follows.
    screen->click (X (48 + 0.5f * barWidth()), Y (top() + 30));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return playedBeyond (0.5f) && unplayedAt (0.52f); }));
    EXPECT_TRUE (showsPause()) << "seeking keeps playing";

    // The right arrow moves 5 seconds on, the left arrow back.
    screen->pressKey (XK_Left);
    screen->pressKey (XK_Left);
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! playedBeyond (0.5f) && playedBeyond (0.48f); }));

    // Switch to the original while playing, with the d key.
    screen->pressKey (XK_d);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsProcessed(); }));
    EXPECT_TRUE (showsPause());
    std::this_thread::sleep_for (500ms);
    screenshot ("original-selected");

    // And back, with a click on the switch.
    const float rx = 48 + columnWidth() + 52;
    screen->click (X (rx + 48), Y (top() + 240));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessed(); }));

    // Strength: two steps up with the arrow key, one down by the mouse.
    screen->pressKey (XK_Up);
    screen->pressKey (XK_Up);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return thumbAt (2.0f); })) << "the slider did not move";
    screen->drag (X (48 + columnWidth() * 0.7f), Y (top() + 240), X (48 + columnWidth() * 0.6f), Y (top() + 240));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return thumbAt (1.0f); }));
    screenshot ("strength");

    // Pause, then save the processed sound.
    screen->pressKey (XK_space);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsPause(); }));
    const auto processed = folder.file ("out/processed take.wav");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (processed));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsSaveOverlay(); })) << "no save overlay";
    std::this_thread::sleep_for (300ms);
    screenshot ("saving");
    ASSERT_TRUE (waitUntil (180s, [&] { return showsResults(); })) << "the overlay stayed";

    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (
            wav.createReaderFor (processed.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_EQ (reader->sampleRate, 44100.0);
        EXPECT_EQ (reader->bitsPerSample, 16u);
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) minutes * 60 * 44100);
    }

    // Saving onto it again, at another strength, asks first; going on and
    // cancelling the export leaves the saved file as it was. The gate holds
    // the export when it opens its file, so the Cancel lands while the export
    // runs however fast it is.
    screen->pressKey (XK_Up);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return thumbAt (2.0f); }));
    const auto before = folder.file ("saved before.wav");
    ASSERT_TRUE (processed.copyFileTo (before));
    nelvaro::test::OpenGate gate (processed.getParentDirectory(), ".*");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (processed, "overwrite-question"));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsSaveOverlay(); })) << "no save overlay";

    if (gate.isActive())
    {
        ASSERT_TRUE (gate.waitUntilHeld (actionTimeout)) << "the export did not open its file";
        EXPECT_EQ (gate.heldFile().getParentDirectory(), processed.getParentDirectory());
        clickCancelAndWaitUntilHandled();
        EXPECT_TRUE (showsSaveOverlay()) << "the export ended while it was held";
        gate.release();
    }
    else
    {
        // Without the right to hold it, the Cancel races the export (a
        // recording of this length takes it a few seconds).
        screen->click (cancelX() + 60, cancelY() + 19);
    }

    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsResults(); })) << "the overlay stayed after Cancel";
    EXPECT_TRUE (processed.hasIdenticalContentTo (before));
    EXPECT_EQ (folder.file ("out").getNumberOfChildFiles (juce::File::findFiles, "*"), 1) << "a temporary file stayed";

    // The original: a byte copy of the working copy, made on the save thread
    // under the overlay.
    screen->pressKey (XK_d);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsProcessed(); }));
    const auto original = folder.file ("out/original take.wav");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (original));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return original.existsAsFile(); }));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsResults(); })) << "the overlay stayed after the copy";
    const auto copy = workingCopy();
    ASSERT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (original.hasIdenticalContentTo (copy));

    // Copying it again over that file and cancelling leaves the file as it
    // was. The gate holds the copy when it opens its file.
    {
        ASSERT_TRUE (original.replaceWithText ("the user's own file"));
        nelvaro::test::OpenGate copyGate (original.getParentDirectory(), ".*");
        ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (original));
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsSaveOverlay(); })) << "no overlay over the copy";
        screenshot ("copying-original");

        if (copyGate.isActive())
        {
            ASSERT_TRUE (copyGate.waitUntilHeld (actionTimeout)) << "the copy did not open its file";
            clickCancelAndWaitUntilHandled();
            EXPECT_TRUE (showsSaveOverlay()) << "the copy ended while it was held";
            copyGate.release();
        }
        else
        {
            screen->click (cancelX() + 60, cancelY() + 19);
        }

        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsResults(); })) << "the overlay stayed after Cancel";
        if (copyGate.isActive())
            EXPECT_EQ (original.loadFileAsString(), "the user's own file");
        EXPECT_EQ (folder.file ("out").getNumberOfChildFiles (juce::File::findFiles, "*"), 2)
            << "a temporary file stayed";
    }

    // Open a new file: the drop zone, and the working copy is gone.
    screen->click (X ((float) g.width - 212 + 84), Y ((float) g.height - 45));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsDropZone(); })) << "no drop zone";
    EXPECT_FALSE (copy.exists());
    screenshot ("open-new-file");

    EXPECT_EQ (app->standardError().indexOf ("Error"), -1) << app->standardError();
    closeAndExpectCleanExit (*app, window);
}

TEST_F (ResultsAppTest, SaysWhyItCannotPlayOrSave)
{
    // No audio server: the machine has no output device at all.
    const auto input = writeToneInNoise (folder.file ("short take.wav"), 10, 11);
    ASSERT_NO_FATAL_FAILURE (startOnResults (input));

    // Play says why nothing can be heard and stays stopped.
    screen->pressKey (XK_space);
    expectAlert ("No Audio Output", "no-audio-output");
    EXPECT_FALSE (showsPause());

    // A disk too small for the file: both saves say so and leave nothing.
    const auto disk = makeSmallDisk();

    if (disk == juce::File())
    {
        closeAndExpectCleanExit (*app, window);
        GTEST_SKIP() << "no small disk (mounting needs root): the failed saves are covered off screen";
    }

    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (disk.getChildFile ("processed.wav")));
    expectAlert ("Save Error", "save-error-processed");
    EXPECT_TRUE (showsResults());

    screen->pressKey (XK_d);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsProcessed(); }));
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (disk.getChildFile ("original.wav")));
    expectAlert ("Save Error", "save-error-original");

    EXPECT_EQ (disk.findChildFiles (juce::File::findFilesAndDirectories, true, "*").size(), 0)
        << "a partial or temporary file stayed";

    // The keys still work on the screen afterwards.
    screen->pressKey (XK_d);
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessed(); }));

    closeAndExpectCleanExit (*app, window);
}

// The save dialog lets the user pick the working copy itself: the processed
// save onto it is refused, the working folder stays as it was, and "Save
// original" then still gives the opened samples.
TEST_F (ResultsAppTest, RefusesASaveOntoTheWorkingCopy)
{
    const auto input = writeToneInNoise (folder.file ("short take.wav"), 10, 11);
    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessed(); }));

    const auto copy = workingCopy();
    ASSERT_TRUE (copy.existsAsFile());
    const auto workingFolder = copy.getParentDirectory();
    const auto contents = [&workingFolder] { return nelvaro::test::folderContents (workingFolder); };
    const auto before = contents();
    juce::MemoryBlock opened;
    ASSERT_TRUE (copy.loadFileAsData (opened));

    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (copy));
    expectAlert ("Save Error", "save-into-working-folder");
    EXPECT_TRUE (showsResults());
    EXPECT_TRUE (contents() == before) << "the working folder changed";

    // The original, saved elsewhere, holds the opened samples.
    screen->pressKey (XK_d);
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsProcessed(); }));
    const auto original = folder.file ("out/original take.wav");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (original));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return original.existsAsFile(); }));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsResults(); }));
    juce::MemoryBlock saved;
    ASSERT_TRUE (original.loadFileAsData (saved));
    EXPECT_TRUE (saved == opened);
    EXPECT_TRUE (original.hasIdenticalContentTo (input)) << "a 16-bit WAV's working copy is the file itself";

    closeAndExpectCleanExit (*app, window);
}

// A named pipe in the target's place, chosen after the overwrite question,
// is refused by both saves and stays a pipe, with nothing beside it; a pipe
// made there while the copy of the original runs stays too. A name longer
// than the file system takes is refused with the reason, in an error box
// that stays within the screen.
TEST_F (ResultsAppTest, RefusesASaveOverANamedPipeAndANameTooLongWithinTheScreen)
{
    const auto input = writeToneInNoise (folder.file ("short take.wav"), 10, 11);
    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsProcessed(); }));

    const auto out = folder.file ("out");
    const auto pipe = out.getChildFile ("pipe.wav");
    const std::string pipePath = pipe.getFullPathName().toStdString();
    ASSERT_EQ (::mkfifo (pipePath.c_str(), 0644), 0);
    const auto isPipe = [&pipePath] {
        struct stat info
        {};
        return ::lstat (pipePath.c_str(), &info) == 0 && S_ISFIFO (info.st_mode);
    };
    const auto entries = [&out] { return out.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(); };

    // Each error box lies within the screen, and its text within the box:
    // nothing bright in the last columns inside its right edge, beside the
    // text (below the rounded corner, above the button).
    const auto expectErrorWithinTheScreen = [&] (const std::string& label) {
        const auto alert = waitForWindow ("Save Error");
        ASSERT_NE (alert, 0u) << "no error box";
        const auto box = screen->geometry (alert);
        EXPECT_GE (box.x, 0) << box;
        EXPECT_GE (box.y, 0) << box;
        EXPECT_LE (box.x + box.width, screen->width()) << box;
        EXPECT_LE (box.y + box.height, screen->height()) << box;

        const auto edge = screen->capture ({ box.x + box.width - 14, box.y + 30, 12, box.height - 80 });
        int bright = 0;
        for (int y = 0; y < edge.getHeight(); ++y)
            for (int x = 0; x < edge.getWidth(); ++x)
                bright += edge.getPixelAt (x, y).getPerceivedBrightness() > 0.5f ? 1 : 0;
        EXPECT_EQ (bright, 0) << "the text runs on to the box's edge";

        expectAlert ("Save Error", label);
    };

    for (const bool original : { false, true })
    {
        SCOPED_TRACE (original ? "original" : "processed");
        if (original)
        {
            screen->pressKey (XK_d);
            ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! showsProcessed(); }));
        }
        ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (pipe));
        expectErrorWithinTheScreen (original ? "original-over-a-pipe" : "processed-over-a-pipe");
        EXPECT_TRUE (isPipe());
        EXPECT_EQ (entries(), 1) << "a temporary file stayed";
    }

    // A name of 256 bytes: more than the file system takes.
    const auto tooLong = out.getChildFile (juce::String::repeatedString ("n", 252) + ".wav");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (tooLong));
    expectErrorWithinTheScreen ("name-too-long");
    EXPECT_EQ (entries(), 1) << "a temporary file stayed";

    // The copy of the original is held when it opens its file; meanwhile a
    // pipe takes the target's place.
    const auto target = out.getChildFile ("take.wav");
    const std::string targetPath = target.getFullPathName().toStdString();
    ASSERT_TRUE (target.replaceWithText ("the user's file"));
    {
        nelvaro::test::OpenGate gate (out, ".*");
        if (! gate.isActive())
        {
            closeAndExpectCleanExit (*app, window);
            GTEST_SKIP() << "no right to hold the copy (fanotify needs root)";
        }
        ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (target));
        ASSERT_TRUE (gate.waitUntilHeld (actionTimeout)) << "the copy did not open its file";
        ASSERT_EQ (::unlink (targetPath.c_str()), 0);
        ASSERT_EQ (::mkfifo (targetPath.c_str(), 0644), 0);
        gate.release();
        expectErrorWithinTheScreen ("original-over-a-new-pipe");
    }
    struct stat info
    {};
    ASSERT_EQ (::lstat (targetPath.c_str(), &info), 0);
    EXPECT_TRUE (S_ISFIFO (info.st_mode));
    EXPECT_EQ (entries(), 2) << "a temporary file stayed";

    closeAndExpectCleanExit (*app, window);
}

TEST_F (ResultsAppTest, ReportsAFileItCannotAnalyseOverTheDropZone)
{
    const auto notAudio = folder.file ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("these are notes, not audio"));

    app = startFirstInstance ({ notAudio.getFullPathName().toStdString() }, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    g = screen->geometry (window);

    expectAlert ("Processing Error", "processing-error");
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return showsDropZone(); }));
    EXPECT_EQ (folder.file ("tmp").findChildFiles (juce::File::findFilesAndDirectories, false, "nelvaro_*").size(), 0)
        << "the failed file's working folder stayed";

    closeAndExpectCleanExit (*app, window);
}
