// The whole application under a private X server (Xvfb): start-up with and
// without a file, the window's size, place and resize limits, the title strip,
// a second instance, and quitting when the window is closed.
//
// No window manager runs, so the tests talk to the window directly (see
// tests/support/app_harness.h). The application logs "Opening file: " and
// the path as a diagnostic (on standard error) when a file named on the
// command line is opened; its standard output stays empty.
#include "support/app_harness.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::AppProcess;
using nelvaro::test::WindowGeometry;
using nelvaro::test::WindowId;

class AppSmokeTest : public nelvaro::test::AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        if (HasFatalFailure())
            return;

        // A real audio file, so that whatever opening the file does finds audio.
        audioFile = folder.file ("recording with blanks.wav");
        juce::AudioBuffer<float> silence (1, 4410);
        silence.clear();
        juce::WavAudioFormat wav;
        auto stream = std::unique_ptr<juce::OutputStream> (audioFile.createOutputStream());
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
        writer.reset();

        otherFolder = folder.file ("a folder");
        ASSERT_TRUE (otherFolder.createDirectory());
    }

    // Starts the application and waits until its window is painted; nullptr
    // (with the failure recorded) when it is not.
    AppProcess* startPainted (WindowId& window, WindowGeometry& g)
    {
        auto* app = startFirstInstance ({}, window);

        if (app == nullptr)
        {
            ADD_FAILURE() << "no window appeared";
            return nullptr;
        }

        g = screen->geometry (window);

        if (! screen->waitUntilPainted (g))
        {
            ADD_FAILURE() << "the window was not painted";
            return nullptr;
        }

        return app;
    }

    juce::File audioFile, otherFolder;
};

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

const WindowGeometry centred { (screenWidth - 1055 + 1) / 2, (screenHeight - 770) / 2, 1055, 770 };

bool isNear (const WindowGeometry& a, const WindowGeometry& b)
{
    return std::abs (a.x - b.x) <= 1 && std::abs (a.y - b.y) <= 1 && a.width == b.width && a.height == b.height;
}
} // namespace

TEST_F (AppSmokeTest, StartsCentredWithoutSystemCaptionAndQuitsWhenClosed)
{
    WindowId window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";

    const auto g = screen->geometry (window);
    EXPECT_TRUE (isNear (g, centred)) << g;
    ASSERT_TRUE (screen->waitUntilPainted (g));

    // No system caption or border: the window asks a window manager for no
    // decorations, and its content paints it up to every edge.
    EXPECT_EQ (screen->requestedDecorations (window), 0);

    for (const auto& [x, y] : { std::pair { g.x, g.y }, { g.x + g.width - 1, g.y },
                                { g.x, g.y + g.height - 1 }, { g.x + g.width - 1, g.y + g.height - 1 } })
        EXPECT_NE (screen->pixelAt (x, y), 0u) << "corner " << x << ", " << y;

    closeAndExpectCleanExit (*app, window);
    EXPECT_FALSE (app->standardError().contains ("Opening file:"));
    EXPECT_EQ (app->standardOutput(), "");
}

TEST_F (AppSmokeTest, OpensOnlyAnExistingFileNamedOnTheCommandLine)
{
    const auto path = audioFile.getFullPathName().toStdString();

    struct Case
    {
        std::vector<std::string> args;
        bool opened;
    };

    const Case cases[] = {
        { { "\"" + path + "\"" }, true },                               // quoted path with blanks
        { { path }, true },                                             // the same path as one argument
        { { otherFolder.getFullPathName().toStdString() }, false },      // a folder
        { { "\"" + otherFolder.getFullPathName().toStdString() + "\"" }, false },
        { { folder.file ("missing.wav").getFullPathName().toStdString() }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.front());
        WindowId window = 0;
        auto* app = startFirstInstance (c.args, window);
        ASSERT_NE (app, nullptr) << "no window appeared";
        EXPECT_TRUE (isNear (screen->geometry (window), centred)) << screen->geometry (window);

        closeAndExpectCleanExit (*app, window);

        const auto expected = "Opening file: " + audioFile.getFullPathName() + "\n";
        // The analysis that opening starts may print its own lines after it.
        if (c.opened)
        {
            EXPECT_EQ (app->standardError().upToFirstOccurrenceOf ("\n", true, false), expected);
            EXPECT_EQ (app->standardError().indexOf ("Opening file:"),
                       app->standardError().lastIndexOf ("Opening file:"));
        }
        else
            EXPECT_FALSE (app->standardError().contains ("Opening file:")) << app->standardError();
        EXPECT_EQ (app->standardOutput(), "");
    }
}

TEST_F (AppSmokeTest, SecondInstanceEndsWithoutASecondWindow)
{
    WindowId window = 0;
    auto* first = startFirstInstance ({}, window);
    ASSERT_NE (first, nullptr) << "no window appeared";
    ASSERT_TRUE (screen->waitUntilPainted (screen->geometry (window)));

    auto& second = launch ({ audioFile.getFullPathName().toStdString() });
    ASSERT_TRUE (second.process->started());
    ASSERT_TRUE (second.process->waitForExit (startTimeout)) << "the second instance kept running";
    EXPECT_EQ (second.process->exitCode(), 0);

    EXPECT_EQ (appWindows(), std::vector<WindowId> { window });
    EXPECT_TRUE (first->process->isRunning());
    EXPECT_TRUE (isNear (screen->geometry (window), centred));

    closeAndExpectCleanExit (*first, window);

    // Neither instance opened the file named on the second start.
    EXPECT_FALSE (first->standardError().contains ("Opening file:"));
    EXPECT_FALSE (second.standardError().contains ("Opening file:"));
}

// After one start with sudo, lock files of another account lie where this
// user's instances look for their lock: in the shared /var/tmp (the
// framework's own lock) and in the user's own folders. A second start must
// still end without a window, and above all leave the first one's working
// copy alone.
TEST_F (AppSmokeTest, LockFilesOfAnotherAccountLetNoSecondInstanceIn)
{
    if (::geteuid() != 0 || ! privateMounts)
        GTEST_SKIP() << "needs root: another account's files, and a /var/tmp of the test's own";

    const juce::File foreign[] = {
        juce::File ("/var/tmp/juceAppLock_Nelvaro"),
        folder.file ("runtime/nelvaro-instance.lock"),
        folder.file ("home/.local/share/Corvane/Nelvaro")
            .getChildFile ("instance-" + juce::File::createLegalFileName (juce::SystemStats::getComputerName())
                           + ".lock"),
    };

    for (const auto& file : foreign)
    {
        ASSERT_TRUE (file.create()) << file.getFullPathName();
        ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);
    }

    // The instances may not open other accounts' files, as an ordinary
    // user's may not.
    launchPrefix = { "setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--" };

    WindowId window = 0;
    auto* first = startFirstInstance ({ audioFile.getFullPathName().toStdString() }, window);
    ASSERT_NE (first, nullptr) << "no window appeared: " << (apps.empty() ? juce::String() : apps[0]->standardError());

    // The first instance's working copy.
    const auto workingCopy = [this] {
        for (const auto& f : folder.file ("tmp").findChildFiles (juce::File::findDirectories, false, "nelvaro_*"))
            if (f.getChildFile ("recording with blanks.wav").existsAsFile())
                return f.getChildFile ("recording with blanks.wav");
        return juce::File();
    };
    ASSERT_TRUE (nelvaro::test::waitUntil (actionTimeout, [&] { return workingCopy() != juce::File(); }));
    const auto copy = workingCopy();

    auto& second = launch ({});
    ASSERT_TRUE (second.process->waitForExit (startTimeout)) << "the second instance kept running";
    EXPECT_EQ (second.process->exitCode(), 0);
    EXPECT_EQ (appWindows(), std::vector<WindowId> { window });
    EXPECT_TRUE (copy.existsAsFile()) << "the second start removed the first one's working copy";

    closeAndExpectCleanExit (*first, window);
}

TEST_F (AppSmokeTest, ResizesFromEdgesAndCornersWithinItsLimits)
{
    WindowId window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    auto g = screen->geometry (window);
    ASSERT_TRUE (screen->waitUntilPainted (g));

    // Bottom-right corner dragged far inwards: the minimum size holds.
    screen->drag (g.x + g.width - 2, g.y + g.height - 2, g.x + 300, g.y + 300);
    EXPECT_TRUE (screen->waitForGeometry (window, { g.x, g.y, 916, 660 })) << screen->geometry (window);

    // Left edge dragged outwards by 100: the right edge stays.
    g = screen->geometry (window);
    screen->drag (g.x + 1, g.y + 300, g.x - 99, g.y + 300);
    EXPECT_TRUE (screen->waitForGeometry (window, { g.x - 100, g.y, 1016, 660 })) << screen->geometry (window);

    // Top edge dragged upwards by 50: the bottom edge stays.
    g = screen->geometry (window);
    screen->drag (g.x + 400, g.y + 1, g.x + 400, g.y - 49);
    EXPECT_TRUE (screen->waitForGeometry (window, { g.x, g.y - 50, 1016, 710 })) << screen->geometry (window);

    // Top-left corner dragged inwards past the minimum: the bottom-right corner stays.
    g = screen->geometry (window);
    screen->drag (g.x + 1, g.y + 1, g.x + 200, g.y + 200);
    EXPECT_TRUE (screen->waitForGeometry (window, { g.x + g.width - 916, g.y + g.height - 660, 916, 660 })) << screen->geometry (window);

    // A press away from the edges does not resize.
    g = screen->geometry (window);
    screen->drag (g.x + 400, g.y + 400, g.x + 500, g.y + 500);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (screen->geometry (window), g);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, ResizeEndsWhereThePointerLetGoWhenTheApplicationLagsBehind)
{
    WindowId window = 0;
    WindowGeometry g0;
    auto* app = startPainted (window, g0);
    ASSERT_NE (app, nullptr);

    // The whole drag happens while the application is stopped, so every
    // event reaches it at once, in one queue, with positions relative to
    // where the window was when the server sent it.
    struct Case
    {
        const char* edge;
        int fromX, fromY, dx, dy; // press (relative to the window) and drag
        int ex, ey, ew, eh;       // expected change of x, y, width, height
    };
    const Case cases[] = {
        { "top", 400, 1, 0, -60, 0, -60, 0, 60 },
        { "left", 1, 300, -80, 0, -80, 0, 80, 0 },
        { "top-left", 1, 1, 40, 30, 40, 30, -40, -30 },
        { "bottom-right", -2, -2, 50, 20, 0, 0, 50, 20 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.edge);
        const auto g = screen->geometry (window);
        const int x = g.x + (c.fromX < 0 ? g.width + c.fromX : c.fromX);
        const int y = g.y + (c.fromY < 0 ? g.height + c.fromY : c.fromY);

        // The pointer moves on after the release, before the application
        // gets to any of it: the window ends where the button was released.
        ASSERT_EQ (::kill (app->process->processId(), SIGSTOP), 0);
        screen->drag (x, y, x + c.dx, y + c.dy);
        screen->moveMouse (5, 5);
        ASSERT_EQ (::kill (app->process->processId(), SIGCONT), 0);

        const WindowGeometry expected { g.x + c.ex, g.y + c.ey, g.width + c.ew, g.height + c.eh };
        EXPECT_TRUE (screen->waitForGeometry (window, expected))
            << screen->geometry (window) << " instead of " << expected;
    }

    EXPECT_NE (screen->geometry (window), g0);
    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, TitleStripTellsADoublePressByWhenThePressesWereMade)
{
    WindowId window = 0;
    WindowGeometry g;
    auto* app = startPainted (window, g);
    ASSERT_NE (app, nullptr);
    const auto pid = app->process->processId();

    // Two presses 700 ms apart reach a stopped application together: still
    // two single presses, no maximise.
    ASSERT_EQ (::kill (pid, SIGSTOP), 0);
    screen->click (g.x + 300, g.y + 20);
    std::this_thread::sleep_for (700ms);
    screen->click (g.x + 300, g.y + 20);
    ASSERT_EQ (::kill (pid, SIGCONT), 0);

    // So the window can still be moved by its title strip (a maximised one
    // cannot), from a press made more than 400 ms after the last one.
    std::this_thread::sleep_for (500ms);
    screen->drag (g.x + 300, g.y + 20, g.x + 360, g.y + 60);
    EXPECT_TRUE (screen->waitForGeometry (window, { g.x + 60, g.y + 40, g.width, g.height }))
        << screen->geometry (window);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, TitleStripMovesMaximisesAndRestoresTheWindow)
{
    WindowId window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    auto g = screen->geometry (window);
    ASSERT_TRUE (screen->waitUntilPainted (g));

    // A press on the title strip moves the window with the pointer.
    screen->drag (g.x + 300, g.y + 20, g.x + 360, g.y + 60);
    const WindowGeometry moved { g.x + 60, g.y + 40, g.width, g.height };
    EXPECT_TRUE (screen->waitForGeometry (window, moved)) << screen->geometry (window);

    // A double click maximises the window to the whole screen...
    screen->doubleClick (moved.x + 300, moved.y + 20);
    EXPECT_TRUE (screen->waitForGeometry (window, { 0, 0, screenWidth, screenHeight })) << screen->geometry (window);
    std::this_thread::sleep_for (500ms); // let the double click time run out

    // ...where its edges do not resize it, and a press on its title strip
    // without a move leaves it as it is...
    screen->drag (screenWidth - 1, 500, screenWidth - 300, 500);
    screen->click (300, 20);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (screen->geometry (window), (WindowGeometry { 0, 0, screenWidth, screenHeight }));
    std::this_thread::sleep_for (500ms);

    // ...and another double click restores it.
    screen->doubleClick (300, 20);
    EXPECT_TRUE (screen->waitForGeometry (window, moved)) << screen->geometry (window);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, DraggingTheMaximisedWindowByItsTitleStripRestoresItUnderThePointer)
{
    WindowId window = 0;
    WindowGeometry g;
    auto* app = startPainted (window, g);
    ASSERT_NE (app, nullptr);

    screen->doubleClick (g.x + 300, g.y + 20);
    ASSERT_TRUE (screen->waitForGeometry (window, { 0, 0, screenWidth, screenHeight })) << screen->geometry (window);
    std::this_thread::sleep_for (500ms); // let the double click time run out

    // Pressed at x 300 of 1920 and 20 from the top, dragged to (700, 300):
    // the window has its old size again, and the pointer holds the same
    // place across its width (300 / 1920 of 1055 is 165) and the same height.
    screen->drag (300, 20, 700, 300);
    const WindowGeometry restored { 700 - 165, 300 - 20, g.width, g.height };
    EXPECT_TRUE (screen->waitForGeometry (window, restored)) << screen->geometry (window);
    screenshot ("restored-by-drag");

    // It moves on as any window does (a press more than 400 ms after the
    // last one: no double press).
    std::this_thread::sleep_for (500ms);
    screen->drag (restored.x + 400, restored.y + 30, restored.x + 350, restored.y + 10);
    EXPECT_TRUE (screen->waitForGeometry (window, { restored.x - 50, restored.y - 20, g.width, g.height }))
        << screen->geometry (window);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, TellsTheWindowManagerItsMinimumSizeInEveryState)
{
    WindowId window = 0;
    WindowGeometry g;
    auto* app = startPainted (window, g);
    ASSERT_NE (app, nullptr);

    const nelvaro::test::SizeLimits limits { 916, 660, 5000, 5000 };
    const auto published = [&] (const char* state) {
        const bool ok = nelvaro::test::waitUntil (actionTimeout, [&] { return screen->sizeLimits (window) == limits; });
        EXPECT_TRUE (ok) << state << ": " << screen->sizeLimits (window);
    };
    published ("at start");

    // Moved by the title strip, resized from a corner (once the move has
    // ended, as a user's next press would come).
    screen->drag (g.x + 300, g.y + 20, g.x + 250, g.y + 10);
    ASSERT_TRUE (screen->waitForGeometry (window, { g.x - 50, g.y - 10, g.width, g.height }))
        << screen->geometry (window);
    published ("moved");
    std::this_thread::sleep_for (300ms);
    g = screen->geometry (window);
    screen->drag (g.x + g.width - 2, g.y + g.height - 2, g.x + g.width + 98, g.y + g.height + 48);
    ASSERT_TRUE (screen->waitForGeometry (window, { g.x, g.y, g.width + 100, g.height + 50 }))
        << screen->geometry (window);
    published ("resized");

    // Maximised and restored, by the title strip and by a drag out of it.
    g = screen->geometry (window);
    screen->doubleClick (g.x + 300, g.y + 20);
    ASSERT_TRUE (screen->waitForGeometry (window, { 0, 0, screenWidth, screenHeight }));
    published ("maximised");
    std::this_thread::sleep_for (500ms);
    screen->doubleClick (300, 20);
    ASSERT_TRUE (screen->waitForGeometry (window, g));
    published ("restored");
    std::this_thread::sleep_for (500ms);
    screen->doubleClick (g.x + 300, g.y + 20);
    ASSERT_TRUE (screen->waitForGeometry (window, { 0, 0, screenWidth, screenHeight }));
    std::this_thread::sleep_for (500ms);
    screen->drag (300, 20, 600, 200);
    ASSERT_TRUE (nelvaro::test::waitUntil (actionTimeout, [&] { return screen->geometry (window).width == g.width; }));
    published ("dragged out of maximised");

    closeAndExpectCleanExit (*app, window);
}
