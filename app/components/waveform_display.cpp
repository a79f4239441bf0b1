/*
 * Shows an audio buffer as peak bars that appear while a worker thread computes them. setBuffer
 * stops any running scan, resets the shared peaks, readyCount and cancelFlag, and starts a new
 * PeakComputeThread that writes into them. A 50 ms timer repaints as peaks arrive, and paint draws
 * only the ready prefix. The destructor cancels and joins the thread before the shared state goes
 * away.
 */
#include "app/components/waveform_display.h"

#include <algorithm>
#include <cmath>

namespace
{
// How long stopThread waits for the worker to return.
constexpr int stopTimeoutMs = 2000;
constexpr int pollIntervalMs = 50;
constexpr float barPitch = 3.0f;
constexpr float barWidth = 2.0f;
const juce::Colour barColour (0xffd9d9d9);
} // namespace

PeakComputeThread::PeakComputeThread (const juce::AudioBuffer<float>* bufferToScan, std::vector<float>* peaksOut,
                                      std::atomic<int>* readyCountOut, std::atomic<bool>* cancel, int bucketCount)
    : juce::Thread ("WaveformPeaks"),
      buffer (bufferToScan),
      peaks (peaksOut),
      readyCount (readyCountOut),
      cancelFlag (cancel),
      numBuckets (bucketCount)
{
}

void PeakComputeThread::run()
{
    const int numSamples = buffer->getNumSamples();
    const int numChannels = buffer->getNumChannels();
    // With 44,100 samples each of the 400 slices holds 110 samples. With fewer samples than slices
    // each slice holds 1 sample, and the slices past the end stay empty with peak 0.
    const int samplesPerBucket = std::max (1, numBuckets > 0 ? numSamples / numBuckets : 1);

    if (numBuckets <= 0)
        return;

    for (int i = 0; i < numBuckets; ++i)
    {
        if (threadShouldExit() || cancelFlag->load())
            return;

        // The samples after numBuckets * samplesPerBucket are not scanned.
        const int start = std::min (numSamples, i * samplesPerBucket);
        const int end = std::min (numSamples, (i + 1) * samplesPerBucket);
        float peak = 0.0f;

        // The end > start test skips empty slices, so they keep a peak of 0.
        for (int channel = 0; channel < numChannels && end > start; ++channel)
        {
            const auto range =
                juce::FloatVectorOperations::findMinAndMax (buffer->getReadPointer (channel, start), end - start);
            // Keeps the largest absolute sample over every channel.
            peak = std::max ({ peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
        }

        (*peaks)[(size_t) i] = peak;
        readyCount->store (i + 1);
    }
}

WaveformDisplay::WaveformDisplay() = default;

WaveformDisplay::~WaveformDisplay()
{
    stopTimer();
    // Setting the flag before stopThread lets run return at its next slice check.
    cancelFlag.store (true);

    if (peakThread != nullptr)
    {
        peakThread->stopThread (stopTimeoutMs);
        peakThread.reset();
    }

    peaks.clear();
}

bool WaveformDisplay::setBuffer (const juce::AudioBuffer<float>* buffer)
{
    // An ignored buffer returns true and leaves any running scan and its peaks as they are.
    if (buffer == nullptr || buffer->getNumSamples() == 0 || buffer->getNumChannels() == 0)
        return true;

    cancelFlag.store (true);

    // The old thread still writes into peaks, so it must stop before the vector is cleared.
    if (peakThread != nullptr)
        peakThread->stopThread (stopTimeoutMs);

    peaks.clear();
    // readyCount is set to 0 before the resize, so a paint in between reads no peaks.
    readyCount.store (0);
    cancelFlag.store (false);
    peaks.resize ((size_t) numBuckets, 0.0f);

    // Replacing the pointer destroys the old thread object, which has already been stopped.
    peakThread = std::make_unique<PeakComputeThread> (buffer, &peaks, &readyCount, &cancelFlag, numBuckets);

    if (! peakThread->startThread())
    {
        peakThread.reset();
        stopTimer();
        return false;
    }

    startTimer (pollIntervalMs);
    return true;
}

void WaveformDisplay::paint (juce::Graphics& g)
{
    drawPeaks (g, getWidth(), getHeight(), peaks, readyCount.load());
}

void WaveformDisplay::drawPeaks (juce::Graphics& g, int width, int height, const std::vector<float>& peaks, int ready)
{
    ready = std::min (ready, (int) peaks.size());

    if (ready <= 0)
        return; // no background: the host shows through

    // A width of 600 gives 200 bars, and bar i shows peak 2i.
    const int bars = (int) ((float) width / barPitch);
    const auto h = (float) height;
    g.setColour (barColour);

    for (int i = 0; i < bars; ++i)
    {
        const int index = juce::jlimit (0, numBuckets - 1, (int) ((double) i * numBuckets / (double) bars));

        // Peaks become ready only from the left, so the first peak that is not ready ends the
        // drawing.
        if (index >= ready)
            break;

        // Every drawn bar is at least 1 pixel high, so silent slices still show.
        const float barHeight = std::max (1.0f, h * peaks[(size_t) index]);
        g.fillRect (juce::Rectangle<float> ((float) i * barPitch, h - barHeight, barWidth, barHeight));
    }
}

void WaveformDisplay::timerCallback()
{
    const int ready = readyCount.load();

    if (ready > 0)
        repaint();

    // Polling ends once all 400 peaks are ready.
    if (ready >= numBuckets)
        stopTimer();
}
