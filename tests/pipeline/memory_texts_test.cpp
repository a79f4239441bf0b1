// Memory that runs out on the processing road, and threads that the system
// will not start, which count as memory: the user reads "Not enough memory
// to open the audio file" with the file that was opened, never a bare system
// text, never the hidden working copy, and the road ends (no crash, no hang).
#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/available_cores.h"
#include "pipeline/available_memory.h"
#include "pipeline/files/wav16_file.h"
#include "pipeline/playback/realtime_source.h"
#include "pipeline/thread_start.h"
#include "pipeline_test_util.h"
#include "support/thread_start_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

struct Outcome
{
    std::optional<ProcessResult> result;
    std::optional<std::string> error;
    bool started = false;
    bool refused = false; // a thread start of the run was refused
    long starts = 0;      // thread starts of the run, its own thread's included
};

// The road of the application for one file (the embedded network's
// controllers, playback prepared by the analysis thread), with thread start
// number `refusedStart` of the run refused (0: the run's own thread).
Outcome runRefusing(const std::string& input, const std::string& outputDir, long refusedStart)
{
    Outcome o;
    {
        const ScopedThreadStartFailure failure(refusedStart);
        {
            NelvaroProcessor p;
            p.inputPath = input;
            p.outputDir = outputDir;
            p.preparePlayback = true;
            p.onComplete = [&o](const ProcessResult& r) { o.result = r; };
            p.onError = [&o](const std::string& e) { o.error = e; };
            o.started = p.startThread();
            if (o.started)
                EXPECT_TRUE(pumpUntil([&] { return o.result || o.error; }, 120000)) << "the run does not end";
        } // the run's threads have all ended here
        o.refused = failure.refused();
        o.starts = failure.starts();
    }
    pumpPending();
    return o;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Every thread that the analysis of a file starts, in turn, cannot start:
// the making of the network's controllers, the loudness pass's workers, the
// block analysis' workers and the thread that reads the working copy for
// playback. Each such run ends with the memory text of the opened file and
// nothing else; the run after the last one succeeds.
TEST(MemoryTexts, EveryThreadOfTheAnalysisThatCannotStartGivesTheMemoryTextOfTheOpenedFile)
{
    if (!ScopedThreadStartFailure::active())
        GTEST_SKIP() << "thread starts cannot be made to fail in this build";
    TempFolder tmp;
    writeAudioFile(tmp.file("in/take one.wav"), makeSignal(2, 3 * 44100, 44100), 2, 44100);
    const std::string input = tmp.path("in/take one.wav");
    // Messages left by earlier tests of this process (the framework starts
    // its timer thread from one) go before thread starts are counted.
    pumpPending();

    // Start 0 is the run's own thread: no run, and no callback would come.
    const Outcome none = runRefusing(input, tmp.path("work0"), 0);
    EXPECT_FALSE(none.started);
    EXPECT_FALSE(none.result);
    EXPECT_FALSE(none.error);

    long refusals = 0;
    for (long start = 1;; ++start)
    {
        SCOPED_TRACE("thread start " + std::to_string(start));
        const Outcome o = runRefusing(input, tmp.path("work" + std::to_string(start)), start);
        ASSERT_TRUE(o.started);
        if (!o.refused)
        {
            // Every start of the run went through.
            ASSERT_FALSE(o.error) << *o.error;
            ASSERT_TRUE(o.result);
            EXPECT_EQ(o.result->inputPath, input);
            EXPECT_EQ(o.starts, start);
            break;
        }
        ++refusals;
        EXPECT_FALSE(o.result);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, notEnoughMemoryText(input));
        ASSERT_LT(start, 100) << "more thread starts than the road has";
    }
    // The making thread, a loudness worker and an analysis worker per
    // controller (up to four), and the reading thread.
    const int workers = std::min(availableCores(), 4);
    EXPECT_EQ(refusals, 2 + 2 * workers);
}

// A working copy of more than 32 MiB is read for playback by more than one
// thread: a reading thread that cannot start ends the run as memory, with the
// opened file's name. (The reading threads start last in a run.)
TEST(MemoryTexts, AReadingThreadThatCannotStartGivesTheMemoryTextOfTheOpenedFile)
{
    if (!ScopedThreadStartFailure::active())
        GTEST_SKIP() << "thread starts cannot be made to fail in this build";
    if (availableCores() < 2)
        GTEST_SKIP() << "one processor: the working copy is read by one thread";
    TempFolder tmp;
    // 200 s of stereo: 35 MB of working copy, read by two threads.
    writeAudioFile(tmp.file("in/long take.wav"), makeSignal(2, 200 * 44100, 44100, 0.1f), 2, 44100);
    const std::string input = tmp.path("in/long take.wav");
    pumpPending(); // as above

    const Outcome whole = runRefusing(input, tmp.path("work a"), LONG_MAX);
    ASSERT_TRUE(whole.result);
    ASSERT_FALSE(whole.refused);

    const Outcome lastRefused = runRefusing(input, tmp.path("work b"), whole.starts - 1);
    EXPECT_TRUE(lastRefused.refused);
    EXPECT_FALSE(lastRefused.result);
    ASSERT_TRUE(lastRefused.error);
    EXPECT_EQ(*lastRefused.error, notEnoughMemoryText(input));

    // The same for readWav16Frames alone: the error comes once the thread
    // that started has ended, and it is memory.
    const Wav16File copy(whole.result->wavPath);
    ASSERT_TRUE(copy.isReadable());
    std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<std::size_t>(copy.getLengthInFrames())));
    float* destinations[] = {channels[0].data(), channels[1].data()};
    bool threw = false;
    {
        const ScopedThreadStartFailure failure(0);
        try
        {
            readWav16Frames(copy, destinations, 2, 0, copy.getLengthInFrames());
        }
        catch (const ThreadStartFailure&)
        {
            threw = true;
        }
        EXPECT_TRUE(failure.refused());
    }
    EXPECT_TRUE(threw);
}

// The floats that the working copy is read into are checked against the
// memory the process can have; the refusal names the file the user opened,
// whether the analysis thread reads them or a result is loaded.
TEST(MemoryTexts, TheMemoryCheckOfTheFloatsNamesTheOpenedFile)
{
    TempFolder tmp;
    writeAudioFile(tmp.file("work/take.wav"), makeSignal(2, 1000, 44100), 2, 44100);
    const std::string opened = "/music/take.flac";
    const std::string copy = tmp.path("work/take.wav");
    const std::string needs = "Not enough memory to open the audio file (needs 524,288 MB, ";

    // 64 channels of 2^31 - 1 frames: 512 GB of floats.
    const std::string prepareError = errorOf([&] { prepareAudio(copy, 64, 44100, INT_MAX, {}, opened); });
    EXPECT_TRUE(startsWith(prepareError, needs)) << prepareError;
    EXPECT_TRUE(endsWith(prepareError, " MB available): " + opened)) << prepareError;

    ProcessResult result;
    result.inputPath = opened;
    result.wavPath = copy;
    result.numChannels = 64;
    result.sampleRate = 44100;
    result.numSamples = INT_MAX;
    RealtimeNelvaro source;
    const std::string loadError = errorOf([&] { source.loadResult(result); });
    EXPECT_TRUE(startsWith(loadError, needs)) << loadError;
    EXPECT_TRUE(endsWith(loadError, " MB available): " + opened)) << loadError;
    EXPECT_EQ(source.getTotalLength(), 0);
}
