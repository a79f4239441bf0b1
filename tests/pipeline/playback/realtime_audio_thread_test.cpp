// The audio callback path of RealtimeNelvaro allocates nothing and takes no
// lock, through loading's first block, seeks, strength changes, the
// original/processed switch, oversized blocks and the end of the file.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pipeline/playback/realtime_source.h"
#include "realtime_fixtures.h"
#include "support/audio_thread_guard.h"

namespace nelvaro {
namespace {

using test::activeSet;
using test::AudioThreadCounts;
using test::AudioThreadGuard;
using test::TempFolder;
using test::writeFixture;

// The volatile pointer keeps the compiler from removing the new/delete pair, so the guard really
// sees them.
std::vector<int>* volatile sink = nullptr;

TEST(AudioThreadGuardTest, SeesAllocationsAndLocks)
{
    // Without the allocation hooks the guard counts nothing, and both tests would pass without
    // checking anything.
    if (!AudioThreadGuard::active())
        GTEST_SKIP() << "no allocation hooks in sanitizer builds";
    std::mutex mutex;
    AudioThreadCounts counts;
    {
        AudioThreadGuard guard;
        sink = new std::vector<int>(100, 1);
        delete sink;
        mutex.lock();
        mutex.unlock();
        counts = guard.counts();
    }
    // These checks use "at least", because the guard counts everything this thread does while it
    // is alive, not only the lines above.
    EXPECT_GE(counts.allocations, 2u);
    EXPECT_GE(counts.frees, 2u);
    EXPECT_GE(counts.locks, 1u);
}

TEST(RealtimeAudioThreadTest, CallbackPathAllocatesNothingAndTakesNoLock)
{
    if (!AudioThreadGuard::active())
        GTEST_SKIP() << "no allocation hooks in sanitizer builds";
    TempFolder scratch;
    ParameterSet later = activeSet(5.0f);
    later.threshold_db = -2.0f;
    // The second parameter set starts at frame 262,144, so the seeks below land both before and
    // after the schedule change.
    const ProcessResult result = writeFixture(scratch.file("working.wav"), 2, 300000, 44100,
                                              {{0, activeSet()}, {262144, later}});
    RealtimeNelvaro source;
    source.loadResult(result);

    juce::AudioBuffer<float> stereo(2, 10000);
    juce::AudioBuffer<float> mono(1, 512);
    AudioThreadCounts total;
    int blocks = 0;
    // Each block gets its own guard, so the counts cover only getNextAudioBlock; the setters
    // called between blocks are not counted.
    auto serve = [&](juce::AudioBuffer<float>& buffer, int frames) {
        AudioThreadGuard guard;
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, frames));
        const AudioThreadCounts c = guard.counts();
        total.allocations += c.allocations;
        total.frees += c.frees;
        total.locks += c.locks;
        ++blocks;
    };

    for (int i = 0; i < 40; ++i)
        serve(stereo, 512);
    source.setStrengthDb(6.0f);
    for (int i = 0; i < 20; ++i)
        serve(stereo, 441);
    source.setPlayOriginal(true);
    serve(mono, 512);
    serve(stereo, 512);
    source.setPlayOriginal(false);
    serve(stereo, 10000); // more than the rings hold
    // The seek positions include one just before the parameter change at 262,144, one near the end
    // of the 300,000-frame file, and one beyond it.
    for (const juce::int64 position : {juce::int64(100000), juce::int64(262000), juce::int64(0),
                                       juce::int64(299500), juce::int64(400000)})
    {
        source.setNextReadPosition(position);
        for (int i = 0; i < 5; ++i)
            serve(stereo, 512);
    }
    source.setNextReadPosition(299000);
    for (int i = 0; i < 5; ++i)
        serve(stereo, 512); // runs into the end of the file

    // After running past the end, the position stays at the file's length instead of going past
    // it.
    EXPECT_EQ(source.getNextReadPosition(), 300000);
    // 40 + 20 + 2 + 1 + 25 + 5 = 93 blocks, which shows that every serve call ran under a guard.
    EXPECT_GT(blocks, 90);
    EXPECT_EQ(total.allocations, 0u);
    EXPECT_EQ(total.frees, 0u);
    EXPECT_EQ(total.locks, 0u);
}

} // namespace
} // namespace nelvaro
