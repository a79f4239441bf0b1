// The results screen's behaviour: playback, seeking, the original/processed
// switch, keys and the 33 ms timer.
#include "app/components/results_component.h"

#include "app/warning_alert.h"

#include "app/look_and_feel/flat_slider.h"
#include "app/look_and_feel/palette.h"
#include "platform/audio_thread_priority.h"

#include <cmath>

namespace
{
// Seconds that the left and right arrows move the play position.
constexpr double arrowStepSeconds = 5.0;
// Playback stops this close to the end of the file.
constexpr double endMarginSeconds = 0.05;
// For how many ticks of the 33 ms timer after playback starts the audio
// threads' scheduling is raised (about two seconds).
constexpr int audioPriorityTickCount = 60;

// Space, the arrows and up/down act only when shift, ctrl and alt are all up; no other modifier is
// looked at.
bool hasNoModifier (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();
    return ! (modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown());
}
} // namespace

// The engine belongs to the caller, so false tells the resampler not to delete its input.
ResultsComponent::AutoResamplingSource::AutoResamplingSource (juce::AudioSource* input, int numChannels)
    : juce::ResamplingAudioSource (input, false, numChannels)
{
}

ResultsComponent::AutoResamplingSource::~AutoResamplingSource() = default;

// For an engine at 48000 Hz on a 44100 Hz device the ratio is 48000 / 44100 ≈ 1.088, so the engine
// advances about 1.09 samples per device sample. A zero rate on either side keeps the previous
// ratio.
void ResultsComponent::AutoResamplingSource::prepareToPlay (int samplesPerBlockExpected, double deviceSampleRate)
{
    if (deviceSampleRate > 0.0 && sourceSampleRate > 0.0)
        setResamplingRatio (sourceSampleRate / deviceSampleRate);

    juce::ResamplingAudioSource::prepareToPlay (samplesPerBlockExpected, deviceSampleRate);
}

void ResultsComponent::SliderLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                                            float sliderPos, float, float, juce::Slider::SliderStyle,
                                                            juce::Slider&)
{
    // Only sliderPos is used; the minimum and maximum positions, the style and the slider are
    // ignored, and the shared flat drawing gets this look's two colours.
    drawFlatLinearSlider (g, x, y, width, height, sliderPos, { juce::Colour (0x33e3e2e1), palette::windowBackground });
}

juce::Slider::SliderLayout ResultsComponent::SliderLookAndFeel::getSliderLayout (juce::Slider& slider)
{
    return flatSliderLayout (*this, slider);
}

void ResultsComponent::togglePlayback()
{
    // Only starting needs a device, so a screen that is playing can always be stopped.
    if (! isPlaying && deviceManager.getCurrentAudioDevice() == nullptr)
    {
        // Nothing would pull the audio: the position would never move.
        showWarningAlert ("No Audio Output",
                          "No audio output device could be opened, so the file cannot be played. "
                          "Connect or enable an output device and start Nelvaro again. Saving still works.");
        return;
    }

    isPlaying = ! isPlaying;

    if (isPlaying)
    {
        // The source is set before the callback is added, so the first audio callback already
        // finds the resampler.
        audioSourcePlayer.setSource (&resamplingSource);
        deviceManager.addAudioCallback (&audioSourcePlayer);
        // Every start reopens the window in which the timer raises the audio threads' priority.
        audioPriorityTicks = audioPriorityTickCount;
    }
    else
    {
        deviceManager.removeAudioCallback (&audioSourcePlayer);
        audioSourcePlayer.setSource (nullptr);
    }
}

void ResultsComponent::seekTo (float x)
{
    const double sr = (double) engine.getSampleRate();
    const double len = (double) engine.getTotalLength();

    if (sr <= 0.0 || progressBarBounds.getWidth() <= 0.0f)
        return;

    // Clicks left or right of the bar clamp to 0 or 1. Example: bar at x 48 with width 400, click
    // at x 148, gives f 0.25; a 10 s file at 44100 Hz then seeks to 2.5 s, sample 110250.
    const double f = juce::jlimit (0.0, 1.0, ((double) x - progressBarBounds.getX()) / progressBarBounds.getWidth());
    const double seconds = (len / sr) * f;
    engine.setNextReadPosition ((juce::int64) (sr * seconds));
}

bool ResultsComponent::isInSeekBand (juce::Point<float> p) const
{
    // The band is 84 px tall from contentTop and starts at margin, not at the bar's own left edge.
    return p.x >= margin && p.x < margin + progressBarBounds.getWidth() && p.y >= contentTop
           && p.y < contentTop + 84.0f;
}

void ResultsComponent::toggleProcessed()
{
    processedSelected = ! processedSelected;
    engine.setPlayOriginal (! processedSelected);
    repaint();
}

void ResultsComponent::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.position;

    // The play button is tested first, so it wins where it overlaps the seek band; the switch
    // takes clicks up to 8 px outside its bounds.
    if (playButtonBounds.contains (p))
    {
        togglePlayback();
        repaint();
    }
    else if (isInSeekBand (p))
    {
        isDraggingPlayhead = true;
        seekTo (p.x);
        repaint();
    }
    else if (abToggleBounds.expanded (8.0f).contains (p))
    {
        toggleProcessed();
    }
}

void ResultsComponent::mouseDrag (const juce::MouseEvent& e)
{
    // A drag that entered the band or began there keeps seeking after it leaves; seekTo clamps x
    // to the bar.
    if (isInSeekBand (e.position) || isDraggingPlayhead)
    {
        isDraggingPlayhead = true;
        seekTo (e.position.x);
        repaint();
    }
}

void ResultsComponent::mouseUp (const juce::MouseEvent&)
{
    isDraggingPlayhead = false;
}

bool ResultsComponent::keyPressed (const juce::KeyPress& key)
{
    // While a save runs the overlay stands for the whole screen.
    if (saveOverlay.isVisible())
        return false;

    const double sr = (double) engine.getSampleRate();
    const double pos = (double) engine.getNextReadPosition();
    const double len = (double) engine.getTotalLength();
    const int code = key.getKeyCode();

    if (hasNoModifier (key))
    {
        if (code == juce::KeyPress::spaceKey)
        {
            togglePlayback();
            repaint();
            return true;
        }

        if (code == juce::KeyPress::leftKey || code == juce::KeyPress::rightKey)
        {
            if (sr > 0.0)
            {
                // Example at 44100 Hz: from 3 s, left gives max(3 − 5, 0) = 0 s; right never
                // passes the file's length.
                const double seconds = code == juce::KeyPress::leftKey
                                           ? std::max (pos / sr - arrowStepSeconds, 0.0)
                                           : std::min (pos / sr + arrowStepSeconds, len / sr);
                engine.setNextReadPosition ((juce::int64) (seconds * sr));
            }

            // The key is taken even when the rate is zero and nothing moved.
            repaint();
            return true;
        }

        if (code == juce::KeyPress::upKey || code == juce::KeyPress::downKey)
        {
            const double step = code == juce::KeyPress::upKey ? 1.0 : -1.0;
            // Up and down step the slider by 1; the slider clamps to its range and its listeners
            // run asynchronously.
            strengthSlider.setValue (strengthSlider.getValue() + step, juce::sendNotificationAsync);
            return true;
        }
    }

    // 'd' is tested outside the modifier check, on the typed character.
    if (key.getTextCharacter() == 'd')
    {
        toggleProcessed();
        return true;
    }

    return false;
}

void ResultsComponent::timerCallback()
{
    bool needsRepaint = false;

    if (isPlaying && audioPriorityTicks > 0)
    {
        // The device's thread and the sound server's stream thread: once
        // both run raised there is nothing left to do.
        audioPriorityTicks = raiseAudioThreadPriority() >= 2 ? 0 : audioPriorityTicks - 1;
    }

    if (isPlaying)
    {
        const double sr = (double) engine.getSampleRate();

        // With the 0.05 s margin a 10 s file stops at 9.95 s; playback stops before the rewind to
        // 0, so the next start plays from the beginning.
        if (sr > 0.0
            && (double) engine.getNextReadPosition() / sr >= (double) engine.getTotalLength() / sr - endMarginSeconds)
        {
            togglePlayback();
            engine.setNextReadPosition (0);
        }

        needsRepaint = true;
    }

    if (saveOverlay.isVisible())
    {
        // Without a job the ring eases back to 0.
        const float target = saveJob != nullptr ? saveJob->progress.load (std::memory_order_relaxed) : 0.0f;
        const float gap = target - saveOverlay.displayedProgress;

        if (std::abs (gap) > 0.001f)
        {
            // Each 33 ms tick closes 15% of the gap: from 0 towards 0.5 the first step is 0.075.
            saveOverlay.displayedProgress += gap * 0.15f;
            saveOverlay.repaint();
        }
    }

    const float target = processedSelected ? 1.0f : 0.0f;

    // The switch closes 25% of its gap per tick, from 1 towards 0 giving 0.75, 0.5625 and so on;
    // within 0.01 it snaps to the target without a repaint.
    if (std::abs (abToggleAnim - target) > 0.01f)
    {
        abToggleAnim += (target - abToggleAnim) * 0.25f;
        needsRepaint = true;
    }
    else
    {
        abToggleAnim = target;
    }

    // The buttons repaint themselves at every change; the screen only for a
    // step of the easing, not for its final snap.
    for (auto* button : { &saveButton, &openNewFileButton })
        if (updatePillHover (*button) == PillHoverChange::step)
            needsRepaint = true;

    // At most one repaint per tick, whatever asked for it.
    if (needsRepaint)
        repaint();
}
