// The working folders of the running application on a private X server:
// a run that crashes leaves its folder, the next start removes what that run
// made in it and nothing of the user's: not a folder of the user's that has a
// working folder's name (saved into through the save dialog), nor one that
// looks like an earlier run's, nor a file saved into the crashed run's folder.
#include "support/app_harness.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::waitUntil;
using nelvaro::test::WindowGeometry;
using nelvaro::test::WindowId;

constexpr unsigned long accentRgb = 0xff2055;

class WorkingFolderAppTest : public nelvaro::test::AppTest
{
protected:
    juce::File writeRecording (const juce::String& name, int seconds)
    {
        const auto file = folder.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
        stream.release();

        juce::AudioBuffer<float> block (2, 44100);
        juce::Random random (5);

        for (int second = 0; second < seconds; ++second)
        {
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                block.setSample (0, i, 0.2f * std::sin ((float) i * 0.05f) + 0.02f * random.nextFloat());
                block.setSample (1, i, 0.1f * std::sin ((float) i * 0.05f) + 0.02f * random.nextFloat());
            }

            writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples());
        }

        return file;
    }

    int X (float x) const { return g.x + (int) x; }
    int Y (float y) const { return g.y + (int) y; }
    bool showsResults() { return screen->pixelAt (X (60), Y ((float) g.height - 45)) == accentRgb; }

    void saveThroughTheDialog (const juce::File& target)
    {
        screen->click (X (108), Y ((float) g.height - 45));
        std::vector<WindowId> dialogs;
        ASSERT_TRUE (waitUntil (actionTimeout, [&] {
            dialogs = screen->windowsNamed ("Save denoised audio");
            return ! dialogs.empty();
        })) << "no save dialog";
        const auto d = screen->geometry (dialogs.front());
        ASSERT_TRUE (screen->waitUntilPainted (d));
        std::this_thread::sleep_for (300ms);

        screen->click (d.x + d.width / 2, d.y + d.height - 64);
        screen->typeText (target.getFullPathName().toStdString());
        screen->pressKey (XK_Return);
        std::this_thread::sleep_for (300ms);

        if (! screen->windowsNamed ("Save denoised audio").empty())
            screen->pressKey (XK_Return);
    }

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

    WindowGeometry g;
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
    ASSERT_TRUE (writeRecording ("mix.wav", 1).copyFileTo (lookalike.getChildFile ("mix.wav")));

    const auto input = writeRecording ("take.wav", 20);

    // A run that saves into the user's folder, then crashes.
    WindowId window = 0;
    auto* crashed = startFirstInstance ({ input.getFullPathName().toStdString() }, window);
    ASSERT_NE (crashed, nullptr) << "no window appeared";
    g = screen->geometry (window);
    ASSERT_TRUE (waitUntil (180s, [&] { return showsResults(); })) << "no results screen\n" << crashed->standardError();
    screen->click (X (700), Y (150));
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
