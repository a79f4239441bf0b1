// The road of a file through the main component, off screen: drop, analysis,
// the result handed to the results screen, errors, "Open new file", and the
// working copies' folders in the system temp folder.
#include "app/main_component.h"
#include "app/warning_alert.h"
#include "app/working_folder.h"

#include "tests/app/components/results_component_test_access.h"
#include "tests/app/main_component_test_access.h"
#include "tests/app/ui_test_support.h"
#include "support/no_new_threads.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

namespace
{
using Access = MainComponentTestAccess;
using Results = ResultsComponentTestAccess;
using AppState = MainComponent::AppState;

using nelvaro::test::folderContents;
using nelvaro::test::pumpUntil;

juce::File writeStereoWav (const juce::File& file, int frames, double rate = 44100.0)
{
    return nelvaro::test::writeToneWav (file, 2, frames, rate);
}

int workingFolderCount (const juce::File& temp)
{
    int n = 0;
    for (const auto& f : temp.findChildFiles (juce::File::findDirectories, false, "nelvaro_*"))
        n += WorkingFolder::isWorkingFolderName (f.getFileName()) ? 1 : 0;
    return n;
}

// A 16-bit stereo WAV, written as the application writes its own, of every
// 16-bit value on the left, mirrored on the right: its working copy is the
// very same file.
juce::File writeEveryValueWav (const juce::File& input)
{
    constexpr int frames = 65536;
    std::vector<int> left (frames), right (frames);

    for (int i = 0; i < frames; ++i)
    {
        left[(size_t) i] = (i - 32768) * 65536;
        right[(size_t) i] = (32767 - i) * 65536;
    }

    juce::WavAudioFormat wav;
    auto stream = input.createOutputStream();

    if (stream == nullptr)
        return {};

    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));

    if (writer == nullptr)
        return {};

    stream.release();
    const int* channels[] = { left.data(), right.data(), nullptr };
    return writer->write (channels, frames) ? input : juce::File();
}

class FileProcessingFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setWarningAlertPresenter ([this] (const juce::String& title, const juce::String& message) {
            alerts.push_back (title + ": " + message);
        });
    }

    void TearDown() override { setWarningAlertPresenter ({}); }

    nelvaro::test::PrivateTempFolder temp; // TMPDIR for the application
    const juce::File inputs = nelvaro::test::makeUniqueTempFolder ("nelvaro_flow_inputs");
    std::vector<juce::String> alerts;

public:
    ~FileProcessingFlowTest() override { inputs.deleteRecursively(); }
};
} // namespace

TEST_F (FileProcessingFlowTest, AnAnalysedFileReachesTheResultsScreenReadyToPlay)
{
    const auto file = writeStereoWav (inputs.getChildFile ("take one.wav"), 3 * 48000, 48000.0);
    MainComponent m;

    Access::onFileDrop (m, file);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));

    auto* screen = Access::resultsScreen (m);
    ASSERT_NE (screen, nullptr);
    EXPECT_EQ (screen->getBounds(), m.getLocalBounds());
    auto& engine = Access::engine (m);
    EXPECT_TRUE (engine.isLoaded());
    EXPECT_EQ (engine.getTotalLength(), 3 * 48000);
    EXPECT_EQ (engine.getNextReadPosition(), 0);

    const auto& result = Results::processResult (*screen);
    EXPECT_EQ (result.wavPath, Access::lastResult (m).wavPath);
    EXPECT_EQ (result.numChannels, 2);
    EXPECT_EQ (result.sampleRate, 48000);
    EXPECT_EQ (Results::sourceSampleRate (*screen), 48000.0);
    EXPECT_EQ (Results::slider (*screen).getValue(), 0.0);
    EXPECT_EQ (Results::sliderValue (*screen), 0.0f);
    EXPECT_TRUE (Results::processedSelected (*screen));
    EXPECT_FALSE (Results::isPlaying (*screen));
    EXPECT_TRUE (screen->isTimerRunning());
    EXPECT_EQ (screen->getTimerInterval(), 33);

    // The waveform scans the engine's audio.
    ASSERT_TRUE (pumpUntil ([&] { return Results::waveform (*screen).getReadyCount() == 400; }));
    EXPECT_NEAR (Results::waveform (*screen).getPeaks()[0], 0.2f, 0.01f);

    // The working copy lies in a working folder in TMPDIR.
    const juce::File workingCopy (juce::String::fromUTF8 (result.wavPath.c_str()));
    EXPECT_EQ (workingCopy.getParentDirectory(), Access::workingFolder (m));
    EXPECT_EQ (workingCopy.getParentDirectory().getParentDirectory(), temp.folder);
    EXPECT_TRUE (alerts.empty());
}

TEST_F (FileProcessingFlowTest, OpenNewFileReleasesTheEngineAndTheWorkingCopy)
{
    const auto file = writeStereoWav (inputs.getChildFile ("first.wav"), 44100);
    MainComponent m;
    Access::onFileDrop (m, file);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    const auto folder = Access::workingFolder (m);
    ASSERT_TRUE (folder.isDirectory());

    auto* screen = Access::resultsScreen (m);
    Results::openNewFileButton (*screen).onClick();

    EXPECT_EQ (Access::state (m), AppState::drop);
    EXPECT_EQ (Access::resultsScreen (m), nullptr);
    EXPECT_FALSE (Access::engine (m).isLoaded());
    EXPECT_EQ (Access::engine (m).getTotalLength(), 0);
    EXPECT_FALSE (folder.exists());

    // The next file starts afresh.
    Access::onFileDrop (m, writeStereoWav (inputs.getChildFile ("second.wav"), 44100));
    ASSERT_NE (Access::processingScreen (m), nullptr);
    EXPECT_EQ (Access::processingScreen (m)->fileName, "second.wav");
    EXPECT_EQ (Access::processingScreen (m)->progressPercent, 0);
    EXPECT_EQ (Access::processingScreen (m)->statusText, "Initializing...");
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    EXPECT_EQ (workingFolderCount (temp.folder), 1);
}

TEST_F (FileProcessingFlowTest, FailuresAreReportedOverTheDropZoneAndLeaveNoWorkingCopy)
{
    const auto notAudio = inputs.getChildFile ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("this is not audio"));
    MainComponent m;

    // The analysis fails.
    Access::onFileDrop (m, notAudio);
    ASSERT_TRUE (pumpUntil ([&] { return ! alerts.empty(); }));
    EXPECT_TRUE (alerts[0].startsWith ("Processing Error: ")) << alerts[0];
    EXPECT_EQ (Access::state (m), AppState::drop);
    EXPECT_EQ (workingFolderCount (temp.folder), 0);

    // The analysis succeeds but its working copy cannot be read any more.
    alerts.clear();
    nelvaro::ProcessResult broken;
    broken.wavPath = inputs.getChildFile ("gone.wav").getFullPathName().toStdString();
    broken.numChannels = 2;
    broken.sampleRate = 44100;
    broken.numSamples = 1000;
    Access::onAnalysisComplete (m, broken);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_TRUE (alerts[0].startsWith ("Processing Error: ")) << alerts[0];
    EXPECT_TRUE (alerts[0].contains ("gone.wav")) << alerts[0];
    EXPECT_EQ (Access::state (m), AppState::drop);
    EXPECT_NE (Access::dropZone (m), nullptr);
    EXPECT_FALSE (Access::engine (m).isLoaded());
}

TEST_F (FileProcessingFlowTest, ClosingDuringPlaybackAndASaveLeavesNothingRunning)
{
    const auto file = writeStereoWav (inputs.getChildFile ("long.wav"), 60 * 44100);
    const auto target = inputs.getChildFile ("saved.wav");
    {
        MainComponent m;
        Access::onFileDrop (m, file);
        ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
        auto* screen = Access::resultsScreen (m);
        screen->togglePlayback(); // no device here: stays stopped
        screen->saveTo (target, 0.0f, false);
    }

    EXPECT_FALSE (target.exists());
    EXPECT_EQ (workingFolderCount (temp.folder), 0) << "the working copy goes at exit";
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
}

TEST_F (FileProcessingFlowTest, AWorkingCopyWithoutSamplesShowsAnEmptyResultsScreen)
{
    const auto empty = writeStereoWav (inputs.getChildFile ("empty.wav"), 0);
    nelvaro::ProcessResult result;
    result.wavPath = empty.getFullPathName().toStdString();
    result.numChannels = 2;
    result.sampleRate = 44100;
    result.numSamples = 0;
    MainComponent m;

    Access::onAnalysisComplete (m, result);
    ASSERT_EQ (Access::state (m), AppState::results);
    auto* screen = Access::resultsScreen (m);
    ASSERT_NE (screen, nullptr);
    EXPECT_FALSE (Results::waveform (*screen).isComputing());
    EXPECT_EQ (Results::waveform (*screen).getReadyCount(), 0);
    EXPECT_TRUE (screen->isTimerRunning());

    // Nothing played: the bar's played part and the dot at its left end.
    const auto image = nelvaro::test::paintComponent (*screen);
    const auto bar = Results::bar (*screen);
    const int y = (int) bar.getY() + 1;
    EXPECT_TRUE (nelvaro::test::near (image.getPixelAt ((int) bar.getX() + 12, y), juce::Colour (0xffe3e2e1)));
    EXPECT_TRUE (nelvaro::test::near (image.getPixelAt ((int) bar.getX() + 2, y), juce::Colour (0xffff2055)));

    // The keys and the mouse keep the position at 0.
    EXPECT_TRUE (screen->keyPressed (juce::KeyPress (juce::KeyPress::rightKey)));
    screen->mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), bar.getCentre(), {},
                                         juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, screen,
                                         screen, juce::Time::getCurrentTime(), bar.getCentre(),
                                         juce::Time::getCurrentTime(), 1, false));
    EXPECT_EQ (Access::engine (m).getNextReadPosition(), 0);

    // A processed save writes a WAV file without frames.
    const auto target = inputs.getChildFile ("empty out.wav");
    screen->saveTo (target, 0.0f, false);
    ASSERT_TRUE (pumpUntil ([&] { return ! Results::overlay (*screen).isVisible(); }));
    EXPECT_TRUE (alerts.empty());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (target.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 0);
}

// A thread that the system cannot start counts as memory, as every thread of
// the road does.
TEST_F (FileProcessingFlowTest, AnAnalysisThatCannotStartIsReportedOverTheDropZone)
{
    const auto file = writeStereoWav (inputs.getChildFile ("take.wav"), 44100);
    MainComponent m;

    {
        const nelvaro::test::NoNewThreads noThreads;
        Access::onFileDrop (m, file);
    }

    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0], "Processing Error: Not enough memory to open the audio file: " + file.getFullPathName());
    EXPECT_EQ (Access::state (m), AppState::drop);
    EXPECT_EQ (workingFolderCount (temp.folder), 0);

    // The next file is analysed as usual.
    Access::onFileDrop (m, file);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    EXPECT_EQ (alerts.size(), 1u);
}

// The waveform's peaks are computed on a thread of their own: one that
// cannot start ends the road as the analysis' threads do, with the memory
// text of the opened file over the drop zone, and the file's audio and
// working copy go. (The completion is delivered once more to the processing
// screen, its audio read again from the working copy, with no thread to be
// had.)
TEST_F (FileProcessingFlowTest, AWaveformThatCannotStartItsThreadIsReportedAsMemoryOverTheDropZone)
{
    const auto file = writeStereoWav (inputs.getChildFile ("take two.wav"), 44100);
    MainComponent m;
    Access::onFileDrop (m, file);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    const auto result = Access::lastResult (m);
    EXPECT_EQ (result.inputPath, file.getFullPathName().toStdString());

    Access::setState (m, AppState::processing); // the results screen and its peak thread go

    {
        const nelvaro::test::NoNewThreads noThreads;
        Access::onAnalysisComplete (m, result);
    }

    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0], "Processing Error: Not enough memory to open the audio file: " + file.getFullPathName());
    EXPECT_EQ (Access::state (m), AppState::drop);
    EXPECT_EQ (Access::resultsScreen (m), nullptr);
    EXPECT_FALSE (Access::engine (m).isLoaded());
    EXPECT_EQ (workingFolderCount (temp.folder), 0);

    // The next file is analysed as usual.
    Access::onFileDrop (m, file);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    EXPECT_TRUE (Results::waveform (*Access::resultsScreen (m)).isComputing()
                 || Results::waveform (*Access::resultsScreen (m)).getReadyCount() == WaveformDisplay::numBuckets);
    EXPECT_EQ (alerts.size(), 1u);
}

// "Save original" hands back the audio the user opened: for a 16-bit WAV
// (written as the application writes its own) the very same file.
TEST_F (FileProcessingFlowTest, SavingTheOriginalOfA16BitFileGivesItBackUnchanged)
{
    const auto input = writeEveryValueWav (inputs.getChildFile ("every value.wav"));
    ASSERT_TRUE (input.existsAsFile());

    MainComponent m;
    Access::onFileDrop (m, input);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));

    const auto target = inputs.getChildFile ("saved original.wav");
    auto* screen = Access::resultsScreen (m);
    screen->saveTo (target, 0.0f, true);
    ASSERT_TRUE (pumpUntil ([&] { return ! Results::hasJob (*screen); }));
    EXPECT_TRUE (alerts.empty());
    EXPECT_TRUE (target.hasIdenticalContentTo (input));
}

// The working folder takes no save, whatever way the target leads there: the
// processed sound would replace the working copy that "Save original" copies,
// and a file saved there would go with the folder. The refusal says so and
// changes nothing; "Save original" then still gives the opened samples.
TEST_F (FileProcessingFlowTest, ASaveIntoTheWorkingFolderIsRefusedAndChangesNothing)
{
    const auto input = writeEveryValueWav (inputs.getChildFile ("every value.wav"));
    ASSERT_TRUE (input.existsAsFile());

    MainComponent m;
    Access::onFileDrop (m, input);
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    auto* screen = Access::resultsScreen (m);
    const auto folder = Access::workingFolder (m);
    const juce::File workingCopy (juce::String::fromUTF8 (Access::lastResult (m).wavPath.c_str()));
    ASSERT_TRUE (workingCopy.hasIdenticalContentTo (input));

    // Links from elsewhere to the working copy and to the temp folder.
    const auto linkToCopy = inputs.getChildFile ("link.wav");
    ASSERT_TRUE (workingCopy.createSymbolicLink (linkToCopy, false));
    const auto linkToTemp = inputs.getChildFile ("temp");
    ASSERT_TRUE (temp.folder.createSymbolicLink (linkToTemp, false));

    const std::string realFolder = std::filesystem::canonical (folder.getFullPathName().toStdString()).string();
    const auto inFolder = [&] (const juce::String& name) {
        return "Save Error: Cannot save into the working folder: " + juce::String (realFolder) + "/" + name;
    };

    struct Case
    {
        const char* name;
        juce::File target;
        juce::String expected;
    };

    const Case cases[] = {
        { "the working copy", workingCopy, inFolder (workingCopy.getFileName()) },
        { "a new file there", folder.getChildFile ("mine.wav"), inFolder ("mine.wav") },
        { "a link to the working copy", linkToCopy, inFolder (workingCopy.getFileName()) },
        { "through a linked temp folder", linkToTemp.getChildFile (folder.getFileName()).getChildFile ("mine.wav"),
          inFolder ("mine.wav") },
    };

    const auto before = folderContents (folder);

    for (const auto& c : cases)
    {
        for (const bool original : { false, true })
        {
            SCOPED_TRACE (juce::String (c.name) + (original ? ", original" : ", processed"));
            alerts.clear();
            screen->saveTo (c.target, 0.0f, original);

            EXPECT_FALSE (Results::hasJob (*screen)) << "nothing started";
            EXPECT_FALSE (Results::overlay (*screen).isVisible());
            pumpUntil ([] { return false; }, std::chrono::milliseconds (50));
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_EQ (alerts[0], c.expected);
            EXPECT_TRUE (folderContents (folder) == before) << "the working folder changed";
            EXPECT_TRUE (linkToCopy.isSymbolicLink());
        }
    }

    // Saves elsewhere go on as before, and the original is the opened file.
    alerts.clear();
    const auto processed = inputs.getChildFile ("processed.wav");
    screen->saveTo (processed, 0.0f, false);
    ASSERT_TRUE (pumpUntil ([&] { return ! Results::hasJob (*screen); }));
    const auto original = inputs.getChildFile ("original.wav");
    screen->saveTo (original, 0.0f, true);
    ASSERT_TRUE (pumpUntil ([&] { return ! Results::hasJob (*screen); }));
    EXPECT_TRUE (alerts.empty());
    EXPECT_EQ (processed.getSize(), input.getSize());
    EXPECT_TRUE (original.hasIdenticalContentTo (input));
}
