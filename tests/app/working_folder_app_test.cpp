// The working folders of the running application on a private X server:
// a run that crashes leaves its folder, the next start removes what that run
// made in it and nothing of the user's: not a folder of the user's that has a
// working folder's name (saved into through the save dialog), nor one that
// looks like an earlier run's, nor a file saved into the crashed run's folder.
#include "tests/app/results_screen_app_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::waitUntil;
using nelvaro::test::writeToneInNoise;

class WorkingFolderAppTest : public nelvaro::test::ResultsScreenAppTest
{
protected:
    // Every entry below the application's temp folder with its bytes (links
    // not followed).
    std::map<juce::String, juce::String> tempContents()
    {
        std::map<juce::String, juce::String> contents;
        const auto tmp = folder.file ("tmp");

        for (const auto& f :
             tmp.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
            contents[f.getRelativePathFrom (tmp)] = f.isDirectory() ? "<folder>" : f.loadFileAsString();

        return contents;
    }
};
} // namespace

TEST_F (WorkingFolderAppTest, TheStartRemovesOnlyWhatACrashedRunMade)
{
    const auto tmp = folder.file ("tmp");

    // The user's folders: one made for saving into (it gets a save through
    // the dialog below), one that looks like an earlier run's (a lock file's
    // name and a WAV file, made by the user now, not when its name says).
    const auto users = tmp.getChildFile ("nelvaro_2025");
    ASSERT_TRUE (users.createDirectory());
    ASSERT_TRUE (users.getChildFile ("notes.txt").replaceWithText ("the user's notes"));
    const auto lookalike = tmp.getChildFile ("nelvaro_1765000000000");
    ASSERT_TRUE (lookalike.createDirectory());
    ASSERT_TRUE (lookalike.getChildFile ("in-use.lock").create());
    ASSERT_TRUE (writeToneInNoise (folder.file ("mix.wav"), 1, 5).copyFileTo (lookalike.getChildFile ("mix.wav")));

    const auto input = writeToneInNoise (folder.file ("take.wav"), 20, 5);

    // A run that saves into the user's folder, then crashes.
    ASSERT_NO_FATAL_FAILURE (startOnResults (input));
    auto* crashed = app;
    EXPECT_EQ (users.getChildFile ("notes.txt").loadFileAsString().toStdString(), "the user's notes")
        << "the start removed the user's folder";
    EXPECT_TRUE (lookalike.getChildFile ("mix.wav").existsAsFile()) << "the start removed the user's folder";

    const auto saved = users.getChildFile ("processed take.wav");
    ASSERT_NO_FATAL_FAILURE (saveThroughTheDialog (saved));
    ASSERT_TRUE (waitUntil (60s, [&] { return saved.existsAsFile() && showsResults(); })) << "the save did not end";

    juce::File crashedFolder;

    for (const auto& f : tmp.findChildFiles (juce::File::findDirectories, false, "nelvaro_*"))
        if (f != users && f != lookalike)
            crashedFolder = f;

    ASSERT_TRUE (crashedFolder.getChildFile ("take.wav").existsAsFile()) << "no working copy";

    ::kill (crashed->process->processId(), SIGKILL);
    ASSERT_TRUE (crashed->process->waitForExit (actionTimeout));

    // The user saves a file into the crashed run's folder before the next
    // start.
    ASSERT_TRUE (crashedFolder.getChildFile ("kept.txt").replaceWithText ("saved into the stale folder"));

    auto expected = tempContents();
    const auto inCrashed = [&] (const char* name) {
        return crashedFolder.getChildFile (name).getRelativePathFrom (tmp);
    };
    expected.erase (inCrashed ("take.wav"));
    expected.erase (inCrashed ("in-use.lock"));
    ASSERT_EQ (expected.count (saved.getRelativePathFrom (tmp)), 1u);

    // The next start, with no file: the drop zone.
    auto* next = startFirstInstance ({}, window);
    ASSERT_NE (next, nullptr) << "no window appeared";
    EXPECT_TRUE (waitUntil (actionTimeout, [&] { return tempContents() == expected; }));
    EXPECT_EQ (tempContents(), expected);

    closeAndExpectCleanExit (*next, window);
    EXPECT_EQ (tempContents(), expected);
    EXPECT_EQ (crashedFolder.getChildFile ("kept.txt").loadFileAsString(), "saved into the stale folder");
}
