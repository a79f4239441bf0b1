/*
 * Gives tests access to a ResultsComponent's members through static functions that each take the
 * component by reference. Functions returning references let a test drive the slider, buttons,
 * waveform display and save overlay directly, while the others return copies of flags, values and
 * layout rectangles.
 */
#pragma once

// The results screen's private parts, for its tests.
#include "app/components/results_component.h"

struct ResultsComponentTestAccess
{
    static bool isPlaying (ResultsComponent& r) { return r.isPlaying; }
    static bool processedSelected (ResultsComponent& r) { return r.processedSelected; }
    static float sliderValue (ResultsComponent& r) { return r.sliderValue; }
    static juce::Slider& slider (ResultsComponent& r) { return r.strengthSlider; }
    static float contentTop (ResultsComponent& r) { return r.contentTop; }
    // The rectangle is returned by value, so a later layout pass does not change a copy a test
    // already holds.
    static juce::Rectangle<float> bar (ResultsComponent& r) { return r.progressBarBounds; }
    static juce::Rectangle<float> playButton (ResultsComponent& r) { return r.playButtonBounds; }
    static juce::Rectangle<float> toggle (ResultsComponent& r) { return r.abToggleBounds; }
    static ResultsComponent::SaveOverlay& overlay (ResultsComponent& r) { return r.saveOverlay; }
    // True while a save job object exists or its thread is still joinable, so a finished thread
    // that has not been joined still counts as a job.
    static bool hasJob (ResultsComponent& r) { return r.saveJob != nullptr || r.saveThread.joinable(); }
    static juce::TextButton& openNewFileButton (ResultsComponent& r) { return r.openNewFileButton; }
    static juce::TextButton& saveButton (ResultsComponent& r) { return r.saveButton; }
    static WaveformDisplay& waveform (ResultsComponent& r) { return r.waveform; }
    static const nelvaro::ProcessResult& processResult (ResultsComponent& r) { return r.processResult; }
    static double sourceSampleRate (ResultsComponent& r) { return r.resamplingSource.sourceSampleRate; }
};
