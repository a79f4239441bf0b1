// The quit signals sent to the running application, on a private X server: a
// shutdown or logout (SIGTERM, SIGHUP, and more of them while it quits) ends
// it as its close button does, whatever it is doing: a long save is
// cancelled and its hidden temporary file removed, the file it would have
// replaced stays as it was, and the working folder goes. Also during the
// analysis, while "Save original" copies, and while the save dialog or an
// alert is up.
//
// The time from the signal to the process's end is printed (it depends on
// the machine and its load); the test only guards against a hang.
#include "support/open_gate.h"
#include "tests/app/results_screen_app_test.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::waitUntil;
using nelvaro::test::writeToneInNoise;

// Far longer than the quit takes on a loaded machine: a guard against a
// process that does not end at all.
constexpr auto quitTimeout = 20s;

class QuitSignalAppTest : public nelvaro::test::ResultsScreenAppTest
{
protected:
    void SetUp() override
    {
        ResultsScreenAppTest::SetUp();
        ASSERT_TRUE (folder.file ("out").createDirectory());
    }

    // The hidden files beside the targets: the temporary files of saves.
    juce::Array<juce::File> hiddenFilesInOut()
    {
        return folder.file ("out").findChildFiles (juce::File::findFiles, false, ".*");
    }

    // What the application has in its temp folder: its working folders.
    juce::StringArray tempEntries()
    {
        juce::StringArray names;

        for (const auto& f : folder.file ("tmp").findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
            names.add (f.getRelativePathFrom (folder.file ("tmp")));

        return names;
    }

    // Sends the signals to the application, `gap` apart, and waits for its
    // end; returns the milliseconds from the first signal to the end, or -1
    // when it did not end in time.
    double sendAndWaitForEnd (const std::vector<int>& signals, std::chrono::milliseconds gap = 0ms)
    {
        const auto pid = app->process->processId();
        const auto start = std::chrono::steady_clock::now();

        for (size_t i = 0; i < signals.size(); ++i)
        {
            if (i > 0)
                std::this_thread::sleep_for (gap);

            ::kill (pid, signals[i]);
        }

        if (! waitUntil (quitTimeout, [&] { return ! app->process->isRunning(); }))
            return -1.0;

        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }

    // What a close by the close button leaves: exit status 0, no window, no
    // working folder.
    void expectEndedAsByTheCloseButton (double milliseconds, const char* what)
    {
        ASSERT_GE (milliseconds, 0.0) << what << ": the application did not end\n" << app->standardError();
        std::printf ("[ quit time ] %s: %.0f ms from the signal to the end\n", what, milliseconds);
        EXPECT_EQ (app->process->terminatingSignal(), 0) << what << ": a signal ended the process";
        EXPECT_EQ (app->process->exitCode(), 0) << what << "\n" << app->standardError();
        EXPECT_TRUE (appWindows().empty());
        EXPECT_TRUE (tempEntries().isEmpty())
            << what << ": left in the temp folder: " << tempEntries().joinIntoString (", ");
    }
};
} // namespace

// A long processed save onto an existing file: the signal lands while the
// export writes its hidden temporary file.
TEST_F (QuitSignalAppTest, DuringASaveTheSaveIsCancelledAndItsTemporaryFileRemoved)
{
    const auto input = writeToneInNoise (folder.file ("long take.wav"), 20 * 60);

    struct Case
    {
        const char* name;
        std::vector<int> signals;
    };

    const Case cases[] = {
        { "SIGTERM", { SIGTERM } },
        { "SIGHUP", { SIGHUP } },
        { "SIGTERM, then SIGHUP, SIGTERM and SIGINT while it quits", { SIGTERM, SIGHUP, SIGTERM, SIGINT } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto target = folder.file ("out/processed take.wav");
        ASSERT_TRUE (target.replaceWithText ("the user's earlier take"));

        ASSERT_NO_FATAL_FAILURE (startOnResults (input));
        ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (target));
        ASSERT_TRUE (waitUntil (actionTimeout, [&] { return showsSaveOverlay(); })) << "no save overlay";

        // Well into the export: its temporary file has grown past 8 MB (of
        // about 200).
        juce::File temporary;
        ASSERT_TRUE (waitUntil (60s, [&] {
            const auto hidden = hiddenFilesInOut();
            temporary = hidden.isEmpty() ? juce::File() : hidden.getFirst();
            return temporary.getSize() > 8 * 1024 * 1024;
        })) << "the export wrote no temporary file";
        ASSERT_TRUE (showsSaveOverlay()) << "the save ended before the signal";

        const auto ms = sendAndWaitForEnd (c.signals, 5ms);
        ASSERT_NO_FATAL_FAILURE (expectEndedAsByTheCloseButton (ms, c.name));
        EXPECT_FALSE (temporary.exists()) << temporary.getFullPathName() << " stayed";
        EXPECT_TRUE (hiddenFilesInOut().isEmpty());
        EXPECT_EQ (target.loadFileAsString(), "the user's earlier take");
        EXPECT_EQ (folder.file ("out").getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

        ASSERT_TRUE (folder.file ("tmp").deleteRecursively() && folder.file ("tmp").createDirectory());
    }
}

// "Save original" copies the working copy: the gate holds the copy when it
// opens its temporary file, the signal comes, and the copy goes on once the
// quit waits for it. More signals come while the quit waits.
TEST_F (QuitSignalAppTest, WhileTheOriginalIsCopiedTheCopyIsCancelled)
{
    const auto input = writeToneInNoise (folder.file ("long take.wav"), 20 * 60);
    const auto target = folder.file ("out/original take.wav");
    ASSERT_TRUE (target.replaceWithText ("the user's earlier take"));

    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    screen->pressKey (XK_d); // the original

    nelvaro::test::OpenGate gate (folder.file ("out"), ".*");

    if (! gate.isActive())
        GTEST_SKIP() << "holding the copy needs the right to administer the system";

    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (target));
    ASSERT_TRUE (gate.waitUntilHeld (actionTimeout)) << "the copy did not open its file";
    const auto temporary = gate.heldFile();

    // The signal. Once the application says that it quits, more signals come,
    // and 200 ms later the copy goes on: the quit waits for it by then.
    const auto pid = app->process->processId();
    const auto errors = app->errors;
    bool quitting = false;
    std::thread releaser ([&gate, &quitting, pid, errors] {
        quitting = waitUntil (quitTimeout, [&] { return errors.loadFileAsString().contains ("quitting on SIGTERM"); });

        // (Only to a process that is still quitting: an ended one's number
        // may belong to another process by now.)
        if (quitting)
            for (const int s : { SIGHUP, SIGINT, SIGTERM })
                ::kill (pid, s);

        std::this_thread::sleep_for (200ms);
        gate.release();
    });
    const auto ms = sendAndWaitForEnd ({ SIGTERM });
    releaser.join();

    EXPECT_TRUE (quitting) << "the application did not say that it quits";
    ASSERT_NO_FATAL_FAILURE (expectEndedAsByTheCloseButton (
        ms, "SIGTERM while copying, more signals while quitting (the copy held 200 ms into the quit)"));
    EXPECT_FALSE (temporary.exists()) << temporary.getFullPathName() << " stayed";
    EXPECT_TRUE (hiddenFilesInOut().isEmpty());
    EXPECT_EQ (target.loadFileAsString(), "the user's earlier take");
}

TEST_F (QuitSignalAppTest, DuringTheAnalysisTheAnalysisStopsAndTheWorkingFolderGoes)
{
    const auto input = writeToneInNoise (folder.file ("long take.wav"), 20 * 60);

    app = startFirstInstance ({ input.getFullPathName().toStdString() }, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    g = screen->geometry (window);

    // The working copy is being written.
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return workingCopy().getSize() > 1024 * 1024; })) << "no working copy";
    ASSERT_FALSE (showsResults());

    ASSERT_NO_FATAL_FAILURE (
        expectEndedAsByTheCloseButton (sendAndWaitForEnd ({ SIGTERM }), "SIGTERM in the analysis"));
}

// A modal window up: the save dialog, or an alert (a save into the working
// folder is refused with one).
TEST_F (QuitSignalAppTest, WhileADialogOrAnAlertIsUp)
{
    const auto input = writeToneInNoise (folder.file ("take.wav"), 20);

    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    ASSERT_NE (openSaveDialog(), 0u) << "no save dialog";
    ASSERT_NO_FATAL_FAILURE (
        expectEndedAsByTheCloseButton (sendAndWaitForEnd ({ SIGHUP }), "SIGHUP with the save dialog up"));

    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    const auto copy = workingCopy();
    ASSERT_TRUE (copy.existsAsFile());
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (copy.getParentDirectory().getChildFile ("mine.wav")));
    ASSERT_TRUE (waitUntil (actionTimeout, [&] { return ! screen->windowsNamed ("Save Error").empty(); }))
        << "no alert";
    ASSERT_NO_FATAL_FAILURE (
        expectEndedAsByTheCloseButton (sendAndWaitForEnd ({ SIGTERM }), "SIGTERM with an alert up"));
}
