// The results screen off screen: keys, mouse, playback through a device that
// the test pulls block by block, the end-of-file stop, and saving.
#include "app/components/results_component.h"
#include "app/components/strength_mapping.h"
#include "app/warning_alert.h"

#include "tests/app/components/results_component_test_access.h"
#include "tests/app/ui_test_support.h"
#include "tests/pipeline/files/linked_save_fixture.h"
#include "tests/pipeline/playback/realtime_fixtures.h"
#include "support/allocation_failure.h"
#include "support/manual_audio_device.h"
#include "support/no_new_threads.h"
#include "support/permission_checks.h"
#include "support/thread_start_failure.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using Access = ResultsComponentTestAccess;
using namespace std::chrono_literals;

constexpr int rate = 44100;

using nelvaro::test::pumpUntil;

juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> p)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {},
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, p, now, 1,
                             false);
}

struct Alert
{
    juce::String title, message;
};

class ResultsScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setWarningAlertPresenter ([this] (const juce::String& t, const juce::String& m) {
            alerts.push_back ({ t, m });
        });
    }

    void TearDown() override
    {
        screen.reset();
        setWarningAlertPresenter ({});
    }

    // Starts a save onto the target that holds "the user's file" and destroys
    // the screen at once: the file stays as it was, and nothing but it and
    // the working copy is left.
    void expectASaveCutShortByTheScreensEndToLeaveTheFile (const juce::File& target, bool original)
    {
        screen->saveTo (target, 0.0f, original);
        screen.reset();
        EXPECT_EQ (target.loadFileAsString(), "the user's file");
        pumpUntil ([] { return false; }, std::chrono::milliseconds (200)); // the late completion finds the screen gone

        EXPECT_TRUE (alerts.empty());
        const auto files = folder.dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
        EXPECT_EQ (files.size(), 2) << "only the working copy and the kept file";
    }

    // Loads seconds of stereo fixture audio and shows it on a 1055 x 770
    // screen, with an output device when withDevice.
    void show (double seconds, bool withDevice = true)
    {
        auto type = std::make_unique<nelvaro::test::ManualAudioDeviceType> (withDevice);
        auto* typePointer = type.get();
        deviceManager.addAudioDeviceType (std::move (type));
        deviceManager.initialise (0, 2, nullptr, true);
        device = typePointer->lastCreated;
        ASSERT_EQ (device != nullptr, withDevice);

        result = nelvaro::test::writeFixture (folder.file ("working.wav"), 2, (int) (seconds * rate), rate,
                                              { { 0, nelvaro::test::activeSet() } });
        engine.loadResult (result);

        screen = std::make_unique<ResultsComponent> (engine, player, deviceManager);
        screen->setSize (1055, 770);
        screen->showResult (result);
        nelvaro::test::paintComponent (*screen); // records the switch's bounds
    }

    juce::int64 position() { return engine.getNextReadPosition(); }
    void seekSeconds (double s) { engine.setNextReadPosition ((juce::int64) (s * rate)); }

    void press (juce::Point<float> p) { screen->mouseDown (mouseAt (*screen, p)); }
    void drag (juce::Point<float> p) { screen->mouseDrag (mouseAt (*screen, p)); }
    void release (juce::Point<float> p) { screen->mouseUp (mouseAt (*screen, p)); }

    nelvaro::test::TempFolder folder { "nelvaro_results_test" };
    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer player;
    nelvaro::RealtimeNelvaro engine;
    nelvaro::ProcessResult result;
    std::unique_ptr<ResultsComponent> screen;
    nelvaro::test::ManualAudioDevice* device = nullptr;
    std::vector<Alert> alerts;
};
} // namespace

TEST_F (ResultsScreenTest, LayoutHangsFromContentTopAndKeepsTheButtonsAtTheBottom)
{
    show (2.0);

    struct Case
    {
        int width, height;
        float contentTop;
    };

    for (const auto& c : { Case { 1055, 583, 223.0f }, Case { 1055, 770, 294.06f }, Case { 916, 660, 252.26f },
                           Case { 2000, 1200, 457.46f } })
    {
        screen->setSize (c.width, c.height);
        const float T = Access::contentTop (*screen);
        EXPECT_NEAR (T, c.contentTop, 0.001f) << c.height;
        EXPECT_EQ (Access::waveform (*screen).getBounds(), juce::Rectangle<int> (48, (int) T, c.width - 96, 72));
        EXPECT_EQ (Access::bar (*screen), juce::Rectangle<float> (48.0f, T + 72.0f, (float) c.width - 96.0f, 4.0f));
        EXPECT_EQ (Access::playButton (*screen), juce::Rectangle<float> (48.0f, T + 88.0f, 120.0f, 20.0f));
        EXPECT_EQ (
            Access::slider (*screen).getBounds(),
            juce::Rectangle<int> (36, (int) (T + 228.0f), (int) (((float) c.width - 148.0f) * 0.5f + 24.0f), 24));
        EXPECT_EQ (Access::openNewFileButton (*screen).getBounds(),
                   juce::Rectangle<int> (c.width - 212, c.height - 68, 168, 46));
        EXPECT_EQ (Access::overlay (*screen).getBounds(), screen->getLocalBounds());
    }
}

TEST_F (ResultsScreenTest, KeysFollowTheTableAndKeysWithModifiersArePassedOn)
{
    show (60.0);
    const auto shift = juce::ModifierKeys::shiftModifier;
    const auto ctrl = juce::ModifierKeys::ctrlModifier;
    const auto alt = juce::ModifierKeys::altModifier;
    const juce::int64 end = (juce::int64) (60.0 * rate);

    struct Case
    {
        const char* name;
        juce::KeyPress key;
        double startSeconds;  // play position before the key
        double startStrength; // slider value before the key
        bool used;
        bool playing;         // afterwards
        juce::int64 position; // afterwards
        double strength;      // slider value afterwards
        bool processed;       // afterwards
    };

    const Case cases[] = {
        { "space", juce::KeyPress (juce::KeyPress::spaceKey), 10, 0, true, true, 10 * rate, 0, true },
        { "shift+space", juce::KeyPress (juce::KeyPress::spaceKey, shift, 0), 10, 0, false, false, 10 * rate, 0, true },
        { "left", juce::KeyPress (juce::KeyPress::leftKey), 10, 0, true, false, 5 * rate, 0, true },
        { "left near start", juce::KeyPress (juce::KeyPress::leftKey), 3, 0, true, false, 0, 0, true },
        { "ctrl+left", juce::KeyPress (juce::KeyPress::leftKey, ctrl, 0), 10, 0, false, false, 10 * rate, 0, true },
        { "right", juce::KeyPress (juce::KeyPress::rightKey), 10, 0, true, false, 15 * rate, 0, true },
        { "right near end", juce::KeyPress (juce::KeyPress::rightKey), 57, 0, true, false, end, 0, true },
        { "up", juce::KeyPress (juce::KeyPress::upKey), 10, 0, true, false, 10 * rate, 1, true },
        { "up at the end", juce::KeyPress (juce::KeyPress::upKey), 10, 5, true, false, 10 * rate, 5, true },
        { "alt+up", juce::KeyPress (juce::KeyPress::upKey, alt, 0), 10, 0, false, false, 10 * rate, 0, true },
        { "down", juce::KeyPress (juce::KeyPress::downKey), 10, 0.5, true, false, 10 * rate, -0.5, true },
        { "down at the end", juce::KeyPress (juce::KeyPress::downKey), 10, -5, true, false, 10 * rate, -5, true },
        { "d", juce::KeyPress ('d', {}, 'd'), 10, 0, true, false, 10 * rate, 0, false },
        { "ctrl+d", juce::KeyPress ('d', ctrl, 'd'), 10, 0, true, false, 10 * rate, 0, false },
        { "shift+D", juce::KeyPress ('D', shift, 'D'), 10, 0, false, false, 10 * rate, 0, true },
        { "x", juce::KeyPress ('x', {}, 'x'), 10, 0, false, false, 10 * rate, 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (Access::isPlaying (*screen))
            screen->togglePlayback();

        if (! Access::processedSelected (*screen))
            screen->keyPressed (juce::KeyPress ('d', {}, 'd'));

        Access::slider (*screen).setValue (c.startStrength, juce::sendNotificationSync);
        seekSeconds (c.startSeconds);

        EXPECT_EQ (screen->keyPressed (c.key), c.used);
        EXPECT_EQ (Access::isPlaying (*screen), c.playing);
        EXPECT_EQ (position(), c.position);
        EXPECT_EQ (Access::slider (*screen).getValue(), c.strength);
        EXPECT_EQ (Access::processedSelected (*screen), c.processed);

        // The slider tells the screen (and the engine) asynchronously.
        EXPECT_TRUE (pumpUntil ([&] { return Access::sliderValue (*screen) == (float) c.strength; }, 5s));
    }
}

TEST_F (ResultsScreenTest, ThePressBandSeeksAndADragKeepsSeekingUntilRelease)
{
    show (60.0);
    const float T = Access::contentTop (*screen);
    const float width = Access::bar (*screen).getWidth(); // 959
    const juce::int64 end = 60 * rate;
    auto at = [&] (double fraction) { return (juce::int64) (rate * (60.0 * fraction)); };

    struct Case
    {
        juce::Point<float> p;
        juce::int64 expected; // -1: the position stays
    };

    const Case presses[] = {
        { { 48.0f, T + 10.0f }, 0 },                         // left edge seeks to the start
        { { 48.0f + width * 0.5f, T }, at (0.5) },           // top edge of the waveform is inside
        { { 48.0f + width * 0.25f, T + 83.5f }, at (0.25) }, // bottom row of the band
        { { 48.0f + width - 0.5f, T + 40.0f }, at ((width - 0.5) / width) },
        { { 48.0f + width, T + 40.0f }, -1 }, // the right edge is exclusive
        { { 47.5f, T + 40.0f }, -1 },
        { { 400.0f, T + 84.0f }, -1 }, // below the band
        { { 400.0f, T - 0.5f }, -1 },
    };

    for (const auto& c : presses)
    {
        SCOPED_TRACE (c.p.toString());
        seekSeconds (30.5);
        const auto before = position();
        press (c.p);
        release (c.p);
        EXPECT_EQ (position(), c.expected < 0 ? before : c.expected);
    }

    // A drag that starts in the band holds the ends beyond them.
    press ({ 500.0f, T + 20.0f });
    drag ({ 2000.0f, T + 500.0f });
    EXPECT_EQ (position(), end);
    drag ({ -300.0f, 10.0f });
    EXPECT_EQ (position(), 0);
    release ({ -300.0f, 10.0f });

    // After the release a drag outside the band does nothing...
    seekSeconds (7.0);
    drag ({ 2000.0f, T + 500.0f });
    EXPECT_EQ (position(), 7 * rate);

    // ...and one that started on the switch seeks once it enters the band.
    const auto toggle = Access::toggle (*screen);
    press (toggle.getCentre());
    drag ({ 48.0f + width * 0.75f, T + 30.0f });
    EXPECT_EQ (position(), at (0.75));
    release ({ 48.0f + width * 0.75f, T + 30.0f });
}

TEST_F (ResultsScreenTest, PlayButtonAndSwitchTakeTheirClicks)
{
    show (5.0);
    const auto play = Access::playButton (*screen);
    const auto toggle = Access::toggle (*screen);
    ASSERT_EQ (toggle, juce::Rectangle<float> (48.0f + 453.5f + 52.0f + 30.0f, Access::contentTop (*screen) + 230.0f,
                                               36.0f, 20.0f));

    press (play.getTopLeft());
    EXPECT_TRUE (Access::isPlaying (*screen));
    press (play.getBottomRight() - juce::Point<float> (0.5f, 0.5f));
    EXPECT_FALSE (Access::isPlaying (*screen));
    press (play.getBottomRight());
    EXPECT_FALSE (Access::isPlaying (*screen));

    struct Case
    {
        juce::Point<float> p;
        bool toggles;
    };

    for (const auto& c :
         { Case { toggle.getCentre(), true }, Case { toggle.getTopLeft() - juce::Point<float> (8.0f, 8.0f), true },
           Case { toggle.getBottomRight() + juce::Point<float> (7.5f, 7.5f), true },
           Case { toggle.getTopLeft() - juce::Point<float> (8.5f, 0.0f), false },
           Case { toggle.getBottomRight() + juce::Point<float> (0.0f, 8.0f), false } })
    {
        SCOPED_TRACE (c.p.toString());
        const bool before = Access::processedSelected (*screen);
        press (c.p);
        EXPECT_EQ (Access::processedSelected (*screen), c.toggles ? ! before : before);
    }
}

TEST_F (ResultsScreenTest, PlaybackStopsAndRewindsInTheLastFiftyMilliseconds)
{
    show (10.0);
    screen->togglePlayback();
    ASSERT_TRUE (Access::isPlaying (*screen));

    // 60 ms before the end: still playing.
    engine.setNextReadPosition (10 * rate - (juce::int64) (0.06 * rate));
    screen->timerCallback();
    EXPECT_TRUE (Access::isPlaying (*screen));

    // 40 ms before the end: stopped, back at the start.
    engine.setNextReadPosition (10 * rate - (juce::int64) (0.04 * rate));
    screen->timerCallback();
    EXPECT_FALSE (Access::isPlaying (*screen));
    EXPECT_EQ (position(), 0);

    // Played to the end through the device itself.
    engine.setNextReadPosition (10 * rate - 2048);
    screen->togglePlayback();
    device->pull (8);
    screen->timerCallback();
    EXPECT_FALSE (Access::isPlaying (*screen));
    EXPECT_EQ (position(), 0);

    // Playback resumes where the user stopped it.
    seekSeconds (4.0);
    screen->togglePlayback();
    screen->togglePlayback();
    EXPECT_EQ (position(), 4 * rate);
}

TEST_F (ResultsScreenTest, TheButtonsHoverEasingRepaintsTheScreenOnlyForARealStep)
{
    show (1.0);
    const auto repaints = nelvaro::test::countRepaints (*screen);

    // At rest the ticks repaint nothing.
    for (int tick = 0; tick < 5; ++tick)
        screen->timerCallback();
    EXPECT_EQ (*repaints, 0);

    // The mouse is not over the buttons: each pill eases back from 1 to 0 in
    // 21 steps, each repainting the button and the whole screen, and a snap
    // that repaints the button alone.
    for (auto* button : { &Access::saveButton (*screen), &Access::openNewFileButton (*screen) })
    {
        SCOPED_TRACE (button->getButtonText());
        button->getProperties().set ("hoverAnim", 1.0);

        for (int tick = 1; tick <= 22; ++tick)
        {
            *repaints = 0;
            screen->timerCallback();
            EXPECT_EQ (*repaints, tick < 22 ? 2 : 1) << "tick " << tick;
        }

        EXPECT_EQ ((double) button->getProperties()["hoverAnim"], 0.0);
        *repaints = 0;
        screen->timerCallback();
        EXPECT_EQ (*repaints, 0);
    }
}

TEST_F (ResultsScreenTest, TheSwitchWhilePlayingChangesTheSoundAndKeepsPlaying)
{
    show (20.0);
    seekSeconds (5.0);
    screen->togglePlayback();

    const auto& original = engine.getOriginalBuffer();
    auto errorAgainstOriginal = [&] (const juce::AudioBuffer<float>& out, juce::int64 firstFrame) {
        // The original is served 768 frames behind the position; the
        // resampler reads 3 frames ahead at a ratio of 1.
        double worst = 0.0;

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < out.getNumSamples(); ++i)
                worst = std::max (worst, (double) std::abs (out.getSample (c, i)
                                                            - original.getSample (c, (int) (firstFrame + i - 768))));
        return worst;
    };

    device->pull (4); // the resampler fills up
    auto before = position();
    const auto processed = device->pull (8);
    EXPECT_GT (errorAgainstOriginal (processed, before - 3), 0.05) << "the processed sound is the original";

    screen->keyPressed (juce::KeyPress ('d', {}, 'd'));
    EXPECT_TRUE (Access::isPlaying (*screen));
    device->pull (1); // the block in flight
    before = position();
    const auto switched = device->pull (8);
    EXPECT_LT (errorAgainstOriginal (switched, before - 3), 1.0e-6);
    EXPECT_GT (position(), before);
}

TEST_F (ResultsScreenTest, OpenNewFileStopsTheAudioBeforeItsCallback)
{
    show (5.0);
    screen->togglePlayback();
    bool called = false;

    screen->onOpenNewFile = [&] {
        called = true;
        EXPECT_FALSE (Access::isPlaying (*screen));
        EXPECT_EQ (player.getCurrentSource(), nullptr);
        const auto before = position();
        device->pull (4); // the device runs on, but nothing renders the engine
        EXPECT_EQ (position(), before);
    };

    Access::openNewFileButton (*screen).onClick();
    EXPECT_TRUE (called);
}

TEST_F (ResultsScreenTest, WithoutAnOutputDevicePlayDoesNotPretendToPlay)
{
    show (5.0, false);
    EXPECT_TRUE (screen->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_FALSE (Access::isPlaying (*screen));
    EXPECT_EQ (player.getCurrentSource(), nullptr);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "No Audio Output");
}

TEST_F (ResultsScreenTest, SavingTheOriginalCopiesTheWorkingCopyByteForByte)
{
    show (3.0);
    screen->togglePlayback();
    const auto target = folder.file ("out/original.wav");
    ASSERT_TRUE (target.create());
    ASSERT_TRUE (target.replaceWithText ("an older file"));

    screen->saveTo (target, 12.0f, true);

    // The copy runs on the save thread under the overlay.
    EXPECT_TRUE (Access::overlay (*screen).isVisible());
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }));
    EXPECT_FALSE (Access::hasJob (*screen));
    EXPECT_TRUE (target.hasIdenticalContentTo (juce::File (result.wavPath)));
    EXPECT_TRUE (Access::isPlaying (*screen)) << "a copy leaves playback running";
    EXPECT_TRUE (alerts.empty());
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (
                   juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"),
               1);
}

// The copy replaces the file that a link names, keeps that file's permission
// bits, and says so when the folder allows no new file.
TEST_F (ResultsScreenTest, SavingTheOriginalThroughALinkKeepsTheLinkAndThePermissions)
{
    show (1.0);
    const auto permissionsOf = [] (const juce::File& f) {
        struct stat info
        {};
        return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 0777u) : 01000u;
    };

    const auto real = folder.file ("real/take.wav");
    ASSERT_TRUE (real.create());
    ASSERT_TRUE (real.replaceWithText ("an older file"));
    ASSERT_EQ (::chmod (real.getFullPathName().toRawUTF8(), 0640), 0);
    const auto link = folder.file ("link.wav");
    ASSERT_EQ (::symlink ("real/take.wav", link.getFullPathName().toRawUTF8()), 0);

    screen->saveTo (link, 0.0f, true);
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::hasJob (*screen); }));

    EXPECT_TRUE (alerts.empty());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (real.hasIdenticalContentTo (juce::File (result.wavPath)));
    EXPECT_EQ (permissionsOf (real), 0640u);
    EXPECT_EQ (real.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

    // A folder that may not be written, with a file in it that may.
    const auto locked = real.getParentDirectory();
    ASSERT_TRUE (real.replaceWithText ("the user's file"));
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0555), 0);
    {
        const nelvaro::test::ScopedPermissionChecks permissions;
        ASSERT_TRUE (permissions.active());
        screen->saveTo (real, 0.0f, true);
        ASSERT_TRUE (pumpUntil ([&] { return ! Access::hasJob (*screen); }));
    }
    ::chmod (locked.getFullPathName().toRawUTF8(), 0755);

    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Save Error");
    EXPECT_TRUE (alerts[0].message.contains ("Saving is not allowed in this folder: " + locked.getFullPathName()))
        << alerts[0].message;
    EXPECT_EQ (real.loadFileAsString(), "the user's file");
}

// "Save original" through links writes the file the system opens for the
// path, as the processed save does: the links stay, no folder appears, and a
// save that cannot be made (a link whose text is no UTF-8, a named pipe, a
// device or a socket in the file's place, a name or path longer than the
// system takes) says why and changes nothing.
TEST_F (ResultsScreenTest, SavingTheOriginalThroughLinksWritesTheFileTheSystemNamesOrSaysWhyNot)
{
    show (1.0);
    const auto root = folder.file ("tree");
    ASSERT_TRUE (root.createDirectory());
    const nelvaro::test::RemovedTree removed { root };
    const auto saves = nelvaro::test::makeLinkedSaves (root);
    const juce::File workingCopy (result.wavPath);

    for (const auto& save : saves)
    {
        SCOPED_TRACE (save.name);
        alerts.clear();
        auto expected = nelvaro::test::snapshotTree (root);

        screen->saveTo (save.target, 0.0f, true);
        ASSERT_TRUE (pumpUntil ([&] { return ! Access::hasJob (*screen); }));

        if (save.destination != juce::File())
        {
            EXPECT_TRUE (alerts.empty());
            EXPECT_TRUE (save.destination.hasIdenticalContentTo (workingCopy));
            expected[nelvaro::test::treePath (root, save.destination)] = nelvaro::test::fileEntry (workingCopy);
        }
        else if (alerts.size() != 1u)
        {
            ADD_FAILURE() << alerts.size() << " alerts";
        }
        else
        {
            EXPECT_EQ (alerts[0].title, "Save Error");
            EXPECT_TRUE (alerts[0].message.contains (
                save.problem.empty() ? save.target.getFullPathName() : juce::String::fromUTF8 (save.problem.c_str())))
                << alerts[0].message;
        }

        EXPECT_EQ (nelvaro::test::snapshotTree (root), expected);
    }
}

// "Save original" through links into a folder whose real path is longer than
// the system takes in one path writes the file there, as the system opens it.
TEST_F (ResultsScreenTest, SavingTheOriginalThroughLinksIntoAFolderBeyondTheLongestPath)
{
    show (1.0);
    const auto root = folder.file ("deep");
    ASSERT_TRUE (root.createDirectory());
    const nelvaro::test::RemovedTree removed { root };
    const auto deep = nelvaro::test::makeDeepFolders (root);
    juce::MemoryBlock workingCopy;
    ASSERT_TRUE (juce::File (result.wavPath).loadFileAsData (workingCopy));

    screen->saveTo (deep.shortPath.getChildFile ("take.wav"), 0.0f, true);
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::hasJob (*screen); }));

    EXPECT_TRUE (alerts.empty()) << alerts.front().message;
    EXPECT_TRUE (nelvaro::test::readDeepFile (root, deep, "take.wav")
                 == std::string ((const char*) workingCopy.getData(), workingCopy.getSize()));
    EXPECT_EQ (nelvaro::test::deepFolderEntries (root, deep), std::vector<std::string> { "take.wav" });
}

TEST_F (ResultsScreenTest, AProcessedSaveEqualsTheExportOfTheSameResult)
{
    show (12.0);
    screen->togglePlayback();
    const auto target = folder.file ("processed.wav");
    const float strength = strengthToDecibels (2.5f);

    screen->saveTo (target, strength, false);
    EXPECT_FALSE (Access::isPlaying (*screen)) << "a processed save stops playback";
    EXPECT_TRUE (Access::overlay (*screen).isVisible());
    EXPECT_EQ (Access::overlay (*screen).displayedProgress, 0.0f);

    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }));
    EXPECT_FALSE (Access::hasJob (*screen));
    EXPECT_TRUE (alerts.empty());

    nelvaro::RealtimeNelvaro reference;
    reference.loadResult (result);
    const auto expected = folder.file ("reference.wav");
    ASSERT_TRUE (reference.exportToFile (expected, strength, {}));
    EXPECT_TRUE (target.hasIdenticalContentTo (expected));
    EXPECT_EQ (nelvaro::test::readWav (target).frames, 12 * rate);
}

TEST_F (ResultsScreenTest, CancelKeepsAnExistingFileAndLeavesNothingElse)
{
    show (120.0);
    const auto target = folder.file ("kept.wav");
    ASSERT_TRUE (target.replaceWithText ("the user's file"));

    // The overlay's Cancel: flags the job and returns at once.
    screen->saveTo (target, 0.0f, false);
    Access::overlay (*screen).cancelButton.onClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }));
    EXPECT_FALSE (Access::hasJob (*screen));
    EXPECT_EQ (target.loadFileAsString(), "the user's file");

    // A screen that goes away during a save waits for it and leaves the file.
    expectASaveCutShortByTheScreensEndToLeaveTheFile (target, false);
}

TEST_F (ResultsScreenTest, ANewSaveReplacesTheRunningOne)
{
    show (120.0);
    const auto first = folder.file ("first.wav");
    const auto second = folder.file ("second.wav");

    screen->saveTo (first, 0.0f, false);
    screen->saveTo (second, 0.0f, false); // cancels and joins the first

    EXPECT_TRUE (Access::overlay (*screen).isVisible()) << "the first job's end does not hide the second's overlay";
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }, 120s));
    EXPECT_FALSE (first.exists());
    EXPECT_EQ (nelvaro::test::readWav (second).frames, 120 * rate);
}

TEST_F (ResultsScreenTest, AFailedSaveIsReportedAndLeavesNothing)
{
    show (3.0);
    const auto aFile = folder.file ("a file");
    ASSERT_TRUE (aFile.replaceWithText ("x"));

    struct Case
    {
        const char* name;
        juce::File target;
        bool original;
    };

    const Case cases[] = {
        { "processed into a folder that is a file", aFile.getChildFile ("out.wav"), false },
        { "original into a folder that is a file", aFile.getChildFile ("out.wav"), true },
        { "processed onto a folder", folder.dir, false },
        { "original onto a folder", folder.dir, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        alerts.clear();
        screen->saveTo (c.target, 0.0f, c.original);
        ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }, 30s));
        EXPECT_FALSE (Access::overlay (*screen).isVisible());
        EXPECT_FALSE (Access::hasJob (*screen));
        EXPECT_EQ (alerts[0].title, "Save Error");
        EXPECT_TRUE (alerts[0].message.contains (c.target.getFullPathName())) << alerts[0].message;
    }

    // Nothing was created anywhere: the working copy and the file remain.
    EXPECT_EQ (folder.dir.findChildFiles (juce::File::findFilesAndDirectories, true, "*").size(), 2);

    // The original's copy is reported when the working copy has gone too.
    alerts.clear();
    ASSERT_TRUE (juce::File (result.wavPath).deleteFile());
    screen->saveTo (folder.file ("copy.wav"), 0.0f, true);
    ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }, 30s));
    EXPECT_EQ (alerts.size(), 1u);
    EXPECT_FALSE (folder.file ("copy.wav").exists());
}

// Cancel stops the copy of the original as it stops a render: the file that
// was there stays as it was, and nothing else is left; a screen that goes
// away during a copy waits for it the same way.
TEST_F (ResultsScreenTest, CancellingACopyOfTheOriginalKeepsAnExistingFileAndLeavesNothingElse)
{
    show (600.0); // 106 MB: the copy takes a while
    screen->togglePlayback();
    const auto target = folder.file ("kept.wav");
    ASSERT_TRUE (target.replaceWithText ("the user's file"));

    screen->saveTo (target, 0.0f, true);
    Access::overlay (*screen).cancelButton.onClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }));
    EXPECT_FALSE (Access::hasJob (*screen));
    EXPECT_EQ (target.loadFileAsString(), "the user's file");
    EXPECT_TRUE (Access::isPlaying (*screen));

    expectASaveCutShortByTheScreensEndToLeaveTheFile (target, true);
}

// A save whose memory runs out on its thread says so in words and leaves the
// file that was there: the render's hop buffers (256 floats) and the copy's
// piece (1 MiB) fail to allocate.
TEST_F (ResultsScreenTest, ASaveWithoutMemorySaysSoAndKeepsTheFile)
{
    if (! nelvaro::test::ScopedAllocationFailure::active())
        GTEST_SKIP() << "the sanitizer owns the allocator";

    show (3.0, false);
    const auto target = folder.file ("kept.wav");

    struct Case
    {
        const char* name;
        bool original;
        std::size_t failingBytes;
    };

    const Case cases[] = {
        { "processed", false, 256 * sizeof (float) },
        { "original", true, (std::size_t) 1 << 20 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (target.replaceWithText ("the user's file"));
        alerts.clear();
        {
            const nelvaro::test::ScopedAllocationFailure failure (c.failingBytes);
            screen->saveTo (target, 0.0f, c.original);
            ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }, 30s));
            EXPECT_GT (failure.failures(), 0);
        }
        EXPECT_EQ (alerts[0].title, "Save Error");
        EXPECT_TRUE (alerts[0].message.contains ("Not enough memory to save the file: " + target.getFullPathName()))
            << alerts[0].message;
        EXPECT_FALSE (alerts[0].message.contains ("bad_alloc")) << alerts[0].message;
        EXPECT_EQ (target.loadFileAsString(), "the user's file");
        EXPECT_EQ (folder.dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 2)
            << "only the working copy and the kept file";
    }
}

// The copy of the original catches every failure as the processed save
// does: here memory runs out while the file to replace is found (the path of
// its folder, as a string of its bytes), before anything is copied.
TEST_F (ResultsScreenTest, ACopyOfTheOriginalWhoseMemoryRunsOutBeforeTheCopySaysSoAndKeepsTheFile)
{
    if (! nelvaro::test::ScopedAllocationFailure::active())
        GTEST_SKIP() << "the sanitizer owns the allocator";

    show (3.0, false);

    // A folder whose path's length is a multiple of 4, so that no string of
    // the framework's (whose blocks are 23 bytes and a multiple of 4) has the
    // size of its copy.
    juce::String name ("saves");

    while (folder.file (name).getFullPathName().toStdString().size() % 4 != 0)
        name << "x";

    ASSERT_TRUE (folder.file (name).createDirectory());
    const auto target = folder.file (name).getChildFile ("kept.wav");
    ASSERT_TRUE (target.replaceWithText ("the user's file"));

    {
        const nelvaro::test::ScopedAllocationFailure failure (
            target.getParentDirectory().getFullPathName().toStdString().size() + 1);
        screen->saveTo (target, 0.0f, true);
        ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }, 30s));
        EXPECT_GT (failure.failures(), 0);
    }

    EXPECT_EQ (alerts[0].title, "Save Error");
    EXPECT_EQ (alerts[0].message, "The original audio could not be saved to " + target.getFullPathName()
                                      + ".\n\nNot enough memory to save the file: " + target.getFullPathName());
    EXPECT_EQ (target.loadFileAsString(), "the user's file");
    EXPECT_EQ (target.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1)
        << "only the kept file";
    EXPECT_FALSE (Access::hasJob (*screen));
}

// Every thread of a save counts as memory: the save's own thread, and the
// threads that render the processed sound. The alert says so with the
// target's name, and the file that was there stays.
TEST_F (ResultsScreenTest, ASaveWhoseThreadCannotStartSaysItIsMemoryAndKeepsTheFile)
{
    if (! nelvaro::test::ScopedThreadStartFailure::active())
        GTEST_SKIP() << "thread starts cannot be made to fail in this build";

    show (3.0, false);
    const auto target = folder.file ("kept.wav");
    const auto memory = "Not enough memory to save the file: " + target.getFullPathName();

    // The framework starts its timer thread from the message loop once a
    // first timer runs: that start comes before the saves' are counted.
    pumpUntil ([] { return false; }, std::chrono::milliseconds (200));

    struct Case
    {
        const char* name;
        bool original;
        long refusedStart; // 0: the save's own thread
        juce::String heading;
    };

    const Case cases[] = {
        { "processed, its thread", false, 0, "The denoised audio could not be saved." },
        { "processed, a rendering thread", false, 1, "The denoised audio could not be saved." },
        { "original, its thread", true, 0,
          "The original audio could not be saved to " + target.getFullPathName() + "." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (target.replaceWithText ("the user's file"));
        alerts.clear();
        {
            const nelvaro::test::ScopedThreadStartFailure failure (c.refusedStart);
            screen->saveTo (target, 0.0f, c.original);
            ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }, 30s));
            EXPECT_TRUE (failure.refused());
        }
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Save Error");
        EXPECT_EQ (alerts[0].message, c.heading + "\n\n" + memory);
        EXPECT_FALSE (Access::overlay (*screen).isVisible());
        EXPECT_FALSE (Access::hasJob (*screen));
        EXPECT_EQ (target.loadFileAsString(), "the user's file");
        EXPECT_EQ (folder.dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 2)
            << "only the working copy and the kept file";
    }
}

TEST_F (ResultsScreenTest, ASaveThreadThatCannotStartTakesTheOverlayDownAndSaysSo)
{
    show (3.0);
    const auto target = folder.file ("processed.wav");
    ASSERT_TRUE (target.replaceWithText ("the user's file"));

    {
        const nelvaro::test::NoNewThreads noThreads;
        screen->saveTo (target, 0.0f, false);
    }

    EXPECT_FALSE (Access::overlay (*screen).isVisible());
    EXPECT_FALSE (Access::hasJob (*screen));
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Save Error");
    EXPECT_EQ (target.loadFileAsString(), "the user's file");

    // The keys work again, and so does the next save.
    EXPECT_TRUE (screen->keyPressed (juce::KeyPress ('d', {}, 'd')));
    EXPECT_TRUE (screen->keyPressed (juce::KeyPress ('d', {}, 'd')));
    screen->saveTo (target, 0.0f, false);
    ASSERT_TRUE (pumpUntil ([&] { return ! Access::overlay (*screen).isVisible(); }));
    EXPECT_EQ (nelvaro::test::readWav (target).frames, 3 * rate);
    EXPECT_EQ (alerts.size(), 1u);
}

TEST_F (ResultsScreenTest, ThePlayheadFollowsThePositionAndHidesUnderTheOverlay)
{
    show (10.0);
    seekSeconds (5.0);
    const auto bar = Access::bar (*screen);
    auto image = nelvaro::test::paintComponent (*screen);
    const juce::Colour accent (0xffff2055);
    const int barY = (int) bar.getY() + 1;

    EXPECT_TRUE (nelvaro::test::near (image.getPixelAt ((int) (bar.getX() + bar.getWidth() * 0.25f), barY), accent));
    EXPECT_TRUE (nelvaro::test::near (image.getPixelAt ((int) (bar.getX() + bar.getWidth() * 0.75f), barY),
                                      juce::Colour (0xffe3e2e1)));

    // The dot: 16 pixels across, centred on the bar at the position.
    const juce::Point<int> dot ((int) bar.getCentreX(), (int) bar.getCentreY() - 6);
    EXPECT_TRUE (nelvaro::test::near (image.getPixelAt (dot.x, dot.y), accent));

    Access::overlay (*screen).setVisible (true);
    image = nelvaro::test::paintComponent (*screen);
    EXPECT_FALSE (nelvaro::test::near (image.getPixelAt (dot.x, dot.y), accent, 40));
    Access::overlay (*screen).setVisible (false);

    // No samples: time 00:00 and nothing played.
    EXPECT_EQ (ResultsComponent::formatPlayTime (0), "00:00");
    EXPECT_EQ (ResultsComponent::formatPlayTime (187), "03:07");
    EXPECT_EQ (ResultsComponent::formatPlayTime (5999), "99:59");
    EXPECT_EQ (ResultsComponent::formatPlayTime (6000), "100:00");
}
