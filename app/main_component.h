#pragma once

#include "app/components/caption_buttons_component.h"
#include "app/components/crash_banner_component.h"
#include "app/components/drop_zone_component.h"
#include "app/components/processing_component.h"
#include "app/components/results_component.h"
#include "app/look_and_feel/flat_button_look_and_feel.h"
#include "app/look_and_feel/nelvaro_look_and_feel.h"
#include "app/menu_actions.h"
#include "app/working_folder.h"
#include "pipeline/analysis/process_result.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/playback/realtime_source.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

/** The content of the main window and the hub of the user interface.

    It owns everything that lives as long as the application: the application
    look-and-feel, the audio device and player, the playback engine, the
    current analysis thread and its last result, the menu button, the title
    bar's drag area, the current screen and the crash banner. Exactly one
    screen exists at a time (AppState); it fills the component from the top
    edge down to the crash banner, and the drag area and the menu button lie
    over its upper band. */
class MainComponent : public juce::Component
{
public:
    /** The screen shown. */
    enum class AppState : int
    {
        drop = 0,       // DropZoneComponent
        processing = 1, // ProcessingComponent
        results = 2     // the results screen
    };

    MainComponent();
    ~MainComponent() override;

    /** Frames per block of the audio device. Four blocks are buffered: 186 ms
        at 44.1 kHz, so a busy machine that keeps the audio thread waiting for
        a while costs no drop-out (with blocks of 512 frames, 46 ms buffered,
        eight CPU-bound processes caused silences of two seconds). */
    static constexpr int audioBlockFrames = 2048;

    /** What the audio device is opened with: the default output device, its
        default rate, blocks of audioBlockFrames. */
    static juce::AudioDeviceManager::AudioDeviceSetup preferredAudioSetup();

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    /** The transparent strip across the top of the window: a press moves the
        window, a second press within 400 ms maximises or restores it. */
    class TitleBarDragArea : public juce::Component
    {
    public:
        TitleBarDragArea();
        ~TitleBarDragArea() override;

        void mouseDown (const juce::MouseEvent&) override;

        /** When the last press that started a move was made: the event's own
            time in milliseconds (not when the press was handled, which a busy
            message thread delays), kept as the window system's unsigned 32-bit
            clock, which wraps every 49.7 days; 0 again after a press that
            toggled maximise. */
        juce::uint32 lastClickTime = 0;
    };

private:
    friend class MainWindow;
    friend struct MainComponentTestAccess;

    /** Destroys the current screen and creates the one of the new state. */
    void setState (AppState newState);

    /** Opens a file dropped on the window, picked or named on the command line:
        shows the processing screen and starts a new analysis thread on it. */
    void onFileDrop (const juce::File& file);

    /** The end of an analysis: the result goes to the playback engine and the
        results screen. */
    void onAnalysisComplete (const nelvaro::ProcessResult& result);

    /** An analysis, or the load of its result, failed: the alert
        "Processing Error" with the message, over the drop zone. */
    void onAnalysisError (const juce::String& message);

    /** "Open new file" on the results screen (playback has stopped): back to
        the drop zone, then the engine and the working copy are released. */
    void onOpenNewFile();

    /** Opens the main menu under the menu button. */
    void showMenu();

    /** Whether the update check found a newer version (the menu button's dot). */
    bool isUpdateAvailable() const;

    /** The update dot: 8 pixels, 2 inside the menu button's top right corner. */
    void paintUpdateDot (juce::Graphics&);

    /** The crash banner's "Send report": the banner goes, the crash mail goes
        to the mail program, and the log goes once the mail program has
        started, also when the application quits before that is known (the
        destructor waits for it). A mail program that cannot be started keeps
        the log, and the user is told where it is. */
    void sendCrashReport();

    /** The crash banner's X: the log and the banner go. */
    void dismissCrashBanner();

    /** Removes and destroys the crash banner; the screen takes its place. */
    void removeCrashBanner();

    AppState currentState = AppState::drop;
    NelvaroLookAndFeel appLookAndFeel;
    TitleBarDragArea titleBarDragArea;
    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer audioSourcePlayer;
    nelvaro::RealtimeNelvaro realtime;
    // The folder of the working copy of the file last opened.
    WorkingFolder workingFolder;
    std::unique_ptr<nelvaro::NelvaroProcessor> currentProcessor;
    nelvaro::ProcessResult lastResult;
    std::unique_ptr<DropZoneComponent> dropZone;
    std::unique_ptr<ProcessingComponent> processingScreen;
    std::unique_ptr<ResultsComponent> resultsScreen;
    // The crash banner (bottom 36 pixels) while one is shown.
    std::unique_ptr<CrashBannerComponent> crashBanner;
    // Whether the mail program of a sent crash report started; empty until
    // "Send report". The destructor waits for it (a few seconds at most).
    std::shared_future<bool> crashReportStarted;
    // The menu's commands, the update checker and the About and update dialogs.
    MenuActions menuActions { *this, "Support" };
    juce::TextButton menuButton;
    FlatButtonLookAndFeel menuButtonLookAndFeel;
    CaptionButtonsComponent captionButtons;
    // The guard of every callback that may run after this component has gone:
    // cleared first thing in the destructor.
    std::shared_ptr<std::atomic<bool>> aliveFlag = std::make_shared<std::atomic<bool>> (true);

    // A job run once, some time after it is started; it goes with this
    // component, so a job still pending then never runs and nothing of it is
    // left behind.
    struct DelayedJob : private juce::Timer
    {
        void start (int milliseconds, std::function<void()> jobToRun)
        {
            job = std::move (jobToRun);
            startTimer (milliseconds);
        }

    private:
        void timerCallback() override
        {
            stopTimer();
            job();
        }

        std::function<void()> job;
    };

    // The background update check, 2,000 ms after start.
    DelayedJob updateCheckJob;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
