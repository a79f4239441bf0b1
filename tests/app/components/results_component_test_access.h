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
    static juce::Rectangle<float> bar (ResultsComponent& r) { return r.progressBarBounds; }
    static juce::Rectangle<float> playButton (ResultsComponent& r) { return r.playButtonBounds; }
    static juce::Rectangle<float> toggle (ResultsComponent& r) { return r.abToggleBounds; }
    static ResultsComponent::SaveOverlay& overlay (ResultsComponent& r) { return r.saveOverlay; }
    static bool hasJob (ResultsComponent& r) { return r.saveJob != nullptr || r.saveThread.joinable(); }
    static juce::TextButton& openNewFileButton (ResultsComponent& r) { return r.openNewFileButton; }
    static WaveformDisplay& waveform (ResultsComponent& r) { return r.waveform; }
    static const nelvaro::ProcessResult& processResult (ResultsComponent& r) { return r.processResult; }
    static double sourceSampleRate (ResultsComponent& r) { return r.resamplingSource.sourceSampleRate; }

    // What the main component does when it shows a result.
    static void handOver (ResultsComponent& r, nelvaro::RealtimeNelvaro& engine, const nelvaro::ProcessResult& result)
    {
        r.processResult = result;
        r.resamplingSource.sourceSampleRate = (double) engine.getSampleRate();
        r.waveform.setBuffer (&engine.getOriginalBuffer());
        r.strengthSlider.setValue (0.0, juce::dontSendNotification);
        r.sliderValue = 0.0f;
        r.processedSelected = true;
        engine.setStrengthDb (0.0f);
        engine.setPlayOriginal (false);
    }
};
