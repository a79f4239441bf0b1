#pragma once

#include "app/components/waveform_display.h"
#include "app/look_and_feel/pill_button_look_and_feel.h"
#include "pipeline/analysis/process_result.h"
#include "pipeline/playback/realtime_source.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

/** The screen shown once a file has been analysed and loaded into the
    playback engine: the user plays and pauses, seeks on the waveform and the
    bar beneath it, switches between the original and the processed
    ("denoised") sound, sets the strength from "Light" over "Regular" to
    "Strong", saves the selected version, or goes back to open another file.

    The main component creates it and hands it the result (showResult).

    Playback: device -> player -> resamplingSource -> engine. Starting sets
    the player's source, then registers the player with the device manager;
    stopping goes the other way, so the engine is never rendered after the
    screen has stopped. Saving renders the whole processed file, or copies
    the original, on a thread of its own while SaveOverlay shows the
    progress; the screen joins that thread before it goes away. */
class ResultsComponent : public juce::Component, public juce::Timer
{
public:
    /** Adapts the engine's rate (sourceSampleRate) to the device's. */
    class AutoResamplingSource : public juce::ResamplingAudioSource
    {
    public:
        AutoResamplingSource (juce::AudioSource* input, int numChannels);
        ~AutoResamplingSource() override;

        /** Sets the ratio sourceSampleRate / device rate, then prepares the
            resampler and, through it, the engine. */
        void prepareToPlay (int samplesPerBlockExpected, double deviceSampleRate) override;

        double sourceSampleRate = 44100.0;
    };

    /** The strength slider's look: the application's flat slider with a
        lighter track. */
    class SliderLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                               juce::Slider&) override;
        juce::Slider::SliderLayout getSliderLayout (juce::Slider&) override;
    };

    /** What one processed save shares between the message thread and its
        save thread: each field has one writer. */
    struct SaveJobState
    {
        std::atomic<float> progress { 0.0f };  // fraction written, by the save thread
        std::atomic<bool> cancelled { false }; // by the message thread
    };

    /** The full-screen overlay over a running processed save: a darkened
        backdrop, a panel with a progress ring, the percentage, "Exporting..."
        and "Cancel". It takes every click while it is shown. */
    class SaveOverlay : public juce::Component, private juce::Timer
    {
    public:
        explicit SaveOverlay (PillButtonLookAndFeel& buttonLook);
        ~SaveOverlay() override;

        void visibilityChanged() override;
        void paint (juce::Graphics&) override;
        void resized() override;

        juce::TextButton cancelButton;
        float displayedProgress = 0.0f;
        juce::Font percentFont, labelFont;
        std::function<void()> onCancel;

    private:
        void timerCallback() override;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SaveOverlay)
    };

    ResultsComponent (nelvaro::RealtimeNelvaro& engine, juce::AudioSourcePlayer& player,
                      juce::AudioDeviceManager& deviceManager);
    ~ResultsComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;
    void timerCallback() override;

    /** Shows a result that the engine has just loaded: keeps a copy of it,
        sets the resampler to the engine's rate, starts the waveform's peaks
        over the engine's audio, puts the slider at 0 and the switch on the
        processed sound (in the engine too), starts the 33 ms timer and takes
        the keyboard focus. False, having done nothing after the copy, when
        the waveform's peak thread cannot be started. */
    bool showResult (const nelvaro::ProcessResult& result);

    /** Starts or stops playback; the play position stays where it is. Without
        an audio output device playback does not start and the user is told. */
    void togglePlayback();

    /** Flags the running processed save cancelled, stops its export and waits
        for its thread. */
    void cancelSave();

    /** What the save dialog does with the chosen target: a save job on a
        thread of its own under the save overlay, which copies the working
        copy there while the original is selected (playback goes on), and
        otherwise renders the processed sound with the given strength offset
        (playback stops). Neither a cancelled nor a failed save changes an
        existing file at the target, and neither leaves a file behind. A
        target in workingFolder is refused at once: nothing changes, and the
        "Save Error" alert says why. */
    void saveTo (const juce::File& target, float strengthOffsetDb, bool originalSelected);

    /** Whole seconds as minutes and seconds, each at least two digits:
        "03:07", "100:00". */
    static juce::String formatPlayTime (juce::int64 seconds);

    /** Set by the main component: "Open new file" was clicked (playback has
        already stopped). */
    std::function<void()> onOpenNewFile;

    /** Set by the main component: the folder that holds the working copy. A
        save whose target, its links followed, lies in it is refused with
        "Cannot save into the working folder: " and the file's path. */
    juce::File workingFolder;

private:
    friend struct ResultsComponentTestAccess;

    void seekTo (float x);
    bool isInSeekBand (juce::Point<float> p) const;
    void toggleProcessed();
    void onSaveClicked();
    /** The end of a save job: the message is what the "Save Error" alert
        says, empty when the save succeeded or was cancelled. */
    void onSaveFinished (const std::shared_ptr<SaveJobState>& job, const juce::String& message);
    void postSaveFinished (const std::shared_ptr<SaveJobState>& job, const juce::String& message);
    void runSaveJob (std::shared_ptr<SaveJobState> job, juce::File target, float strengthOffsetDb);
    void runCopyJob (std::shared_ptr<SaveJobState> job, juce::File workingCopy, juce::File target);
    double playedFraction() const;

    // Left edge of the content; the right margin is the same.
    static constexpr float margin = 48.0f;

    // Declaration order is construction order; destruction runs the other way.
    nelvaro::RealtimeNelvaro& engine;
    AutoResamplingSource resamplingSource;
    juce::AudioSourcePlayer& audioSourcePlayer;
    juce::AudioDeviceManager& deviceManager;
    juce::Font logoFont, titleFont, toggleFont, labelFont, timeFont;
    PillButtonLookAndFeel primaryButtonLookAndFeel;
    PillButtonLookAndFeel secondaryButtonLookAndFeel;
    SliderLookAndFeel sliderLookAndFeel;
    WaveformDisplay waveform;
    juce::Slider strengthSlider;
    juce::TextButton saveButton { "Save" };
    juce::TextButton openNewFileButton { "Open new file" };
    SaveOverlay saveOverlay;
    bool isPlaying = false;
    // Timer ticks left in which to raise the audio threads' scheduling after
    // playback has started (the device's threads appear once it plays).
    int audioPriorityTicks = 0;
    bool processedSelected = true;
    bool isDraggingPlayhead = false;
    float abToggleAnim = 1.0f;
    float sliderValue = 0.0f;
    nelvaro::ProcessResult processResult;
    std::unique_ptr<juce::FileChooser> saveChooser;
    std::shared_ptr<SaveJobState> saveJob;
    std::thread saveThread;
    std::shared_ptr<std::atomic<bool>> aliveFlag = std::make_shared<std::atomic<bool>> (true);
    float contentTop = 260.0f;
    juce::Rectangle<float> progressBarBounds;
    juce::Rectangle<float> playButtonBounds;
    juce::Rectangle<float> abToggleBounds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResultsComponent)
};
