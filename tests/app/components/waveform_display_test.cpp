#include "app/components/waveform_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
// Runs a peak computation to its end on a thread of its own.
std::vector<float> computePeaks (const juce::AudioBuffer<float>& buffer, int buckets = 400)
{
    std::vector<float> peaks ((size_t) std::max (0, buckets), 0.0f);
    std::atomic<int> ready { 0 };
    std::atomic<bool> cancel { false };
    PeakComputeThread thread (&buffer, &peaks, &ready, &cancel, buckets);
    thread.startThread();
    EXPECT_TRUE (thread.waitForThreadToExit (10000));
    EXPECT_EQ (ready.load(), std::max (0, buckets));
    return peaks;
}

// Heights of the bars drawn at x = 3i, read from the pixels of an image.
std::vector<int> barHeights (int width, int height, const std::vector<float>& peaks, int ready)
{
    juce::Image image (juce::Image::ARGB, std::max (1, width), height, true);
    {
        juce::Graphics g (image);
        WaveformDisplay::drawPeaks (g, width, height, peaks, ready);
    }

    std::vector<int> heights;

    for (int x = 0; x + 1 < width; x += 3)
    {
        int h = 0;

        for (int y = height - 1; y >= 0 && image.getPixelAt (x, y).getAlpha() > 128; --y)
            ++h;

        if (h == 0)
            break;

        // A bar is 2 pixels wide with a gap of 1 after it.
        EXPECT_GT (image.getPixelAt (x + 1, height - 1).getAlpha(), 128) << x;
        EXPECT_EQ (image.getPixelAt (x + 2, height - 1).getAlpha(), 0) << x;
        heights.push_back (h);
    }

    return heights;
}
} // namespace

TEST (PeakComputeThread, BucketsCoverEqualSlicesFromTheStartAndLeaveTheRemainderUnscanned)
{
    struct Case
    {
        int channels, samples;
        int spike;   // sample that holds the only non-zero value
        float value; // its value (on the last channel)
        int bucket;  // bucket expected to show it, -1 for none
    };

    const Case cases[] = {
        { 1, 44100, 0, 0.5f, 0 },
        { 1, 44100, 109, -0.75f, 0 }, // 110 samples per bucket; negative values count by size
        { 1, 44100, 110, 0.25f, 1 },
        { 1, 44100, 43999, 1.5f, 399 }, // a clipped peak is kept as it is
        { 1, 44100, 44000, 0.9f, -1 },  // samples 44,000 to 44,099 are not scanned
        { 1, 44100, 44099, 0.9f, -1 },
        { 2, 799, 5, -0.3f, 5 },      // one sample per bucket for 400 to 799 samples
        { 2, 100, 99, 0.6f, 99 },     // fewer samples than buckets
        { 3, 4000, 3999, 0.2f, 399 }, // the largest value of every channel
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " x " + juce::String (c.samples) + " @ " + juce::String (c.spike));
        juce::AudioBuffer<float> buffer (c.channels, c.samples);
        buffer.clear();
        buffer.setSample (c.channels - 1, c.spike, c.value);

        const auto peaks = computePeaks (buffer);
        ASSERT_EQ (peaks.size(), 400u);

        for (int i = 0; i < 400; ++i)
            EXPECT_EQ (peaks[(size_t) i], i == c.bucket ? std::abs (c.value) : 0.0f) << "bucket " << i;
    }
}

TEST (PeakComputeThread, AHundredSamplesGiveOneSamplePerBucketAndZerosAfter)
{
    juce::AudioBuffer<float> buffer (1, 100);

    for (int i = 0; i < 100; ++i)
        buffer.setSample (0, i, (i % 2 == 0 ? 1.0f : -1.0f) * (float) (i + 1) / 100.0f);

    const auto peaks = computePeaks (buffer);

    for (int i = 0; i < 400; ++i)
        EXPECT_FLOAT_EQ (peaks[(size_t) i], i < 100 ? (float) (i + 1) / 100.0f : 0.0f) << i;
}

TEST (PeakComputeThread, ACancelledComputationWritesNothing)
{
    juce::AudioBuffer<float> buffer (1, 400);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);

    std::vector<float> peaks (400, 0.0f);
    std::atomic<int> ready { 0 };
    std::atomic<bool> cancel { true };
    PeakComputeThread thread (&buffer, &peaks, &ready, &cancel, 400);
    thread.startThread();
    ASSERT_TRUE (thread.waitForThreadToExit (10000));
    EXPECT_EQ (ready.load(), 0);
    EXPECT_EQ (peaks[0], 0.0f);

    // No buckets: nothing is computed.
    std::vector<float> none;
    std::atomic<bool> go { false };
    PeakComputeThread empty (&buffer, &none, &ready, &go, 0);
    empty.startThread();
    ASSERT_TRUE (empty.waitForThreadToExit (10000));
    EXPECT_EQ (ready.load(), 0);
}

TEST (WaveformDisplay, ANewBufferReplacesARunningComputationAndAnEmptyOneIsIgnored)
{
    // A long buffer whose every bucket peaks at 0.5, then a short one at 0.25:
    // whatever the first computation reached, only the second one's peaks remain.
    juce::AudioBuffer<float> first (2, 4000000);
    first.clear();
    for (int i = 0; i < 400; ++i)
        first.setSample (1, i * 10000, 0.5f);

    juce::AudioBuffer<float> second (1, 800);
    second.clear();
    for (int i = 0; i < 400; ++i)
        second.setSample (0, i * 2, -0.25f);

    WaveformDisplay display;
    display.setBuffer (&first);
    display.setBuffer (&second);

    for (int tries = 0; tries < 500 && display.getReadyCount() < 400; ++tries)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    ASSERT_EQ (display.getReadyCount(), 400);
    for (float peak : display.getPeaks())
        ASSERT_EQ (peak, 0.25f);

    // Empty and null buffers leave the peaks alone.
    juce::AudioBuffer<float> empty (2, 0);
    display.setBuffer (&empty);
    display.setBuffer (nullptr);
    EXPECT_EQ (display.getReadyCount(), 400);
    EXPECT_EQ (display.getPeaks().size(), 400u);

    // Destroying the display during a computation stops its thread.
    auto busy = std::make_unique<WaveformDisplay>();
    busy->setBuffer (&first);
    busy.reset();
}

TEST (WaveformDisplay, DrawsOneBarEveryThreePixelsScaledToTheWidth)
{
    std::vector<float> peaks (400);
    for (int i = 0; i < 400; ++i)
        peaks[(size_t) i] = (float) (i % 50 + 1) / 50.0f; // 0.02 to 1.0

    const int height = 50;
    auto expectedHeight = [&] (int index) { return std::max (1, (int) std::lround (height * peaks[(size_t) index])); };

    struct Case
    {
        int width, bars;
    };

    for (const auto& c : { Case { 1200, 400 }, Case { 600, 200 }, Case { 2000, 666 }, Case { 2, 0 } })
    {
        SCOPED_TRACE (c.width);
        const auto heights = barHeights (c.width, height, peaks, 400);
        ASSERT_EQ ((int) heights.size(), c.bars);

        for (int i = 0; i < c.bars; ++i)
            ASSERT_EQ (heights[(size_t) i], expectedHeight (i * 400 / c.bars)) << "bar " << i;
    }
}

TEST (WaveformDisplay, DrawsOnlyReadyPeaksFromTheLeftWithAtLeastOnePixel)
{
    std::vector<float> peaks (400, 0.0f);
    peaks[0] = 1.0f;
    peaks[1] = 2.0f; // clipped: cut at the top edge

    // Nothing at all before the first peak is ready.
    EXPECT_TRUE (barHeights (1200, 40, peaks, 0).empty());

    const auto heights = barHeights (1200, 40, peaks, 10);
    ASSERT_EQ (heights.size(), 10u);
    EXPECT_EQ (heights[0], 40);
    EXPECT_EQ (heights[1], 40);

    for (size_t i = 2; i < heights.size(); ++i)
        EXPECT_EQ (heights[i], 1) << i; // a silent bucket still shows a 1-pixel bar

    // At half the width, every second peak: peaks 0, 2, 4, ... of the first 9.
    EXPECT_EQ (barHeights (600, 40, peaks, 9).size(), 5u);
}
