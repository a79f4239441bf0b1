// While the results of a file are being prepared for playback, the running
// application's window keeps answering: the working copy is read into memory
// away from the window's thread. Gates hold the reading for as long as the
// test likes, so it does not depend on how fast the machine reads.
#include "support/open_gate.h"
#include "tests/app/results_screen_app_test.h"

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::waitUntil;

constexpr unsigned long closeHoverRgb = 0xe81123;

class PreparingResultsAppTest : public nelvaro::test::ResultsScreenAppTest
{
protected:
    // The processing ring is accent at nine o'clock once it has gone three
    // quarters of the way round.
    bool ringPastThreeQuarters()
    {
        return nelvaro::test::isAccent (screen->pixelAt (g.x + g.width / 2 - 180, g.y + g.height / 2 + 30));
    }

    // The close button (the right one of the three caption buttons), and a
    // spot inside it that turns red while the pointer is over it.
    int closeX() const { return g.x + g.width - 23; }
    int closeY() const { return g.y + 16; }
    bool closeLit() { return screen->pixelAt (closeX() - 20, closeY() + 12) == closeHoverRgb; }
};
} // namespace

TEST_F (PreparingResultsAppTest, TheWindowAnswersWhileTheResultsAreRead)
{
    const auto inputs = folder.file ("in");
    ASSERT_TRUE (inputs.createDirectory());
    const auto input = nelvaro::test::writeToneInNoise (inputs.getChildFile ("long take.wav"), 180, 5);

    // The analysis is held when it opens the file: by then the working
    // copy's folder exists.
    nelvaro::test::OpenGate inputGate (inputs, "long take.wav");

    if (! inputGate.isActive())
        GTEST_SKIP() << "holding the application's reads needs the right to administer the system";

    app = startFirstInstance ({ input.getFullPathName().toStdString() }, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    g = screen->geometry (window);
    ASSERT_TRUE (inputGate.waitUntilHeld (actionTimeout)) << "the analysis did not open the file";

    const auto workingFolders = folder.file ("tmp").findChildFiles (juce::File::findDirectories, false, "nelvaro_*");
    ASSERT_EQ (workingFolders.size(), 1);

    // Reads of the working copy for playback are held, and so is any read on
    // the window's thread (the main thread), where a read would freeze it.
    nelvaro::test::OpenGate copyGate (workingFolders[0], "long take.wav", [] (const juce::String& thread, bool main) {
        return main || thread == "NelvaroLoader";
    });
    ASSERT_TRUE (copyGate.isActive());
    inputGate.release();
    ASSERT_TRUE (copyGate.waitUntilHeld (180s)) << "nothing read the working copy for playback\n"
                                                << app->standardError();

    // The analysis has come to its end (the working copy is read for playback
    // once its interpreters are gone), and the ring with it.
    ASSERT_TRUE (screen->waitUntilPainted (g));
    EXPECT_TRUE (waitUntil (180s, [&] { return ringPastThreeQuarters(); })) << "the ring stood still";

    // The window answers: the close button lights up under the pointer and
    // goes dark again when it leaves, and the processing screen stays.
    screen->moveMouse (closeX(), closeY());
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return closeLit(); })) << "no hover while the results are read";
    screenshot ("preparing-results");
    screen->moveMouse (g.centreX(), g.centreY());
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return ! closeLit(); }));
    EXPECT_FALSE (showsResults());

    copyGate.release();
    ASSERT_TRUE (waitUntil (180s, [&] { return showsResults(); })) << "no results screen\n" << app->standardError();
    screenshot ("results");
    closeAndExpectCleanExit (*app, window);
}
