/*
 * Static forwarders into MainComponent's private members, so that its tests can read its state,
 * call its private handlers and reach its child components. Each one returns the member itself
 * (pointer or reference) without copying. Raw pointers come from the owning unique_ptrs, so they
 * go stale as soon as the component replaces that screen or processor.
 */
#pragma once

// The main component's private parts, for its tests.
#include "app/main_component.h"

// Compiles only because MainComponent grants this struct access to its private members.
struct MainComponentTestAccess
{
    using AppState = MainComponent::AppState;

    static AppState state (MainComponent& m) { return m.currentState; }
    static void setState (MainComponent& m, AppState s) { m.setState (s); }
    static void onFileDrop (MainComponent& m, const juce::File& f) { m.onFileDrop (f); }
    static DropZoneComponent* dropZone (MainComponent& m) { return m.dropZone.get(); }
    static ProcessingComponent* processingScreen (MainComponent& m) { return m.processingScreen.get(); }
    static juce::TextButton& menuButton (MainComponent& m) { return m.menuButton; }
    static juce::Component& dragArea (MainComponent& m) { return m.titleBarDragArea; }
    static CaptionButtonsComponent& captionButtons (MainComponent& m) { return m.captionButtons; }
    // Returns the owning pointer itself, so a test can install or drop a banner. Adding it as a
    // child and removing it again stays the test's job.
    static std::unique_ptr<CrashBannerComponent>& crashBanner (MainComponent& m) { return m.crashBanner; }
    static nelvaro::NelvaroProcessor* processor (MainComponent& m) { return m.currentProcessor.get(); }
    static const nelvaro::ProcessResult& lastResult (MainComponent& m) { return m.lastResult; }
    static void paintUpdateDot (MainComponent& m, juce::Graphics& g) { m.paintUpdateDot (g); }
    static MenuActions& menuActions (MainComponent& m) { return m.menuActions; }
    static ResultsComponent* resultsScreen (MainComponent& m) { return m.resultsScreen.get(); }
    static nelvaro::RealtimeNelvaro& engine (MainComponent& m) { return m.realtime; }
    static juce::AudioSourcePlayer& player (MainComponent& m) { return m.audioSourcePlayer; }
    static juce::AudioDeviceManager& deviceManager (MainComponent& m) { return m.deviceManager; }
    static const juce::File& workingFolder (MainComponent& m) { return m.workingFolder.getFolder(); }
    // Calls the completion handler directly, with no analysis thread behind it.
    static void onAnalysisComplete (MainComponent& m, const nelvaro::ProcessResult& r) { m.onAnalysisComplete (r); }
};
