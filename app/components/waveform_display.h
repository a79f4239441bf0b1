#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <vector>

/** Computes the peak level of each of numBuckets equal slices of an audio
    buffer, from the start, on its own thread. After writing peaks[i] it
    stores i + 1 into readyCount, so a reader that loads readyCount first may
    read every peak below it without a lock. It ends within one slice when it
    is asked to exit or cancelFlag is set. The buffer must stay alive and
    unchanged while the thread runs. */
class PeakComputeThread : public juce::Thread
{
public:
    PeakComputeThread (const juce::AudioBuffer<float>* bufferToScan, std::vector<float>* peaksOut,
                       std::atomic<int>* readyCountOut, std::atomic<bool>* cancel, int bucketCount);

    void run() override;

    const juce::AudioBuffer<float>* buffer;
    std::vector<float>* peaks;
    std::atomic<int>* readyCount;
    std::atomic<bool>* cancelFlag;
    int numBuckets;
};

/** The results screen's overview of the loaded audio: 400 peak values, drawn
    as bars 2 pixels wide every 3 pixels standing on the bottom edge, filled in
    from the left while a PeakComputeThread computes them. The display has no
    background and ignores the mouse (its host does the seeking). */
class WaveformDisplay : public juce::Component, private juce::Timer
{
public:
    static constexpr int numBuckets = 400;

    WaveformDisplay();
    ~WaveformDisplay() override;

    /** Starts computing the peaks of buffer, stopping a computation that
        still runs. A null or empty buffer is ignored. The buffer must stay
        alive and unchanged until the next setBuffer or the destructor.
        False when the peak thread cannot be started (no peaks then come). */
    bool setBuffer (const juce::AudioBuffer<float>* buffer);

    void paint (juce::Graphics& g) override;

    /** Draws the first ready peaks as bars into an area of width x height
        at the origin: one bar every 3 pixels, bar i showing peak
        int(i * 400 / bars), stopping at the first peak that is not ready. */
    static void drawPeaks (juce::Graphics& g, int width, int height, const std::vector<float>& peaks, int ready);

    /** How many leading peaks are ready, and the peaks (for tests). */
    int getReadyCount() const { return readyCount.load(); }
    const std::vector<float>& getPeaks() const { return peaks; }
    bool isComputing() const { return peakThread != nullptr && peakThread->isThreadRunning(); }

private:
    void timerCallback() override;

    std::vector<float> peaks;
    std::atomic<int> readyCount { 0 };
    std::atomic<bool> cancelFlag { false };
    std::unique_ptr<PeakComputeThread> peakThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WaveformDisplay)
};
