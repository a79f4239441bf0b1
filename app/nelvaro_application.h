#pragma once

#include "app/instance_lock.h"
#include "app/main_window.h"
#include "platform/quit_signals.h"
#include "platform/x11_event_queue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The application object: brings up the main window with its content and
    custom frame, opens a file named on the command line, and deletes the
    window at shutdown. SIGTERM, SIGHUP and SIGINT (a shutdown, a logout,
    Ctrl+C) quit it as its close button does (QuitSignals). Only one
    instance per user runs (InstanceLock): a second start ends before it
    shows a window, prepares the crash log or touches any working folder. */
class NelvaroApplication : public juce::JUCEApplication
{
public:
    NelvaroApplication();
    ~NelvaroApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;

private:
    /** Prepares the crash log and installs the crash handler; runs in
        initialise right after the single-instance check, before any other
        thread of the application exists. */
    void prepareCrashHandling();

    // Answers the first quit signal on the message loop; from its start on,
    // the signals are taken (and later ones ignored) to the process's end.
    std::unique_ptr<QuitSignals> quitSignals;
    std::unique_ptr<InstanceLock> instanceLock;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<X11EventPump> eventPump;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NelvaroApplication)
};
