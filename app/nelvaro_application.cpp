#include "app/nelvaro_application.h"

#include "app/command_line.h"
#include "app/crash_log.h"
#include "app/main_component.h"
#include "app/update_check_workers.h"
#include "app/version.h"
#include "app/working_folder.h"
#include "core/diagnostics.h"
#include "platform/temp_folder.h"
#include "platform/user_data_folder.h"
#include "platform/window_frame.h"

#include <chrono>

namespace
{
// How long the quit waits for the update checks in flight, once the window
// has gone: a cancelled check ends within moments, but one that a name
// lookup holds is not waited for (main ends the process around it).
constexpr std::chrono::milliseconds updateCheckQuitWait { 250 };
} // namespace

NelvaroApplication::NelvaroApplication() = default;

NelvaroApplication::~NelvaroApplication()
{
    mainWindow.reset();
}

const juce::String NelvaroApplication::getApplicationName()    { return applicationName; }
const juce::String NelvaroApplication::getApplicationVersion() { return applicationVersion; }

// The framework's own check keeps one instance per machine through a lock
// file in a folder that every user shares, and takes a lock file that another
// account made there for success. The application keeps its own, per user
// (InstanceLock, first thing in initialise).
bool NelvaroApplication::moreThanOneInstanceAllowed() { return true; }

void NelvaroApplication::initialise (const juce::String& commandLine)
{
    // One instance per user: a second start finds the running instance's lock
    // and ends here, before any window, crash handling or working folder.
    instanceLock = std::make_unique<InstanceLock> (userRuntimeFolder(), getAppDataFolder());

    switch (instanceLock->acquire())
    {
        case InstanceLock::Outcome::acquired:
            break;

        case InstanceLock::Outcome::anotherInstanceRuns:
            quit(); // the message loop does not run
            return;

        case InstanceLock::Outcome::unavailable:
            // Nothing tells whether another instance runs; its working
            // folders are safe all the same (removeStaleWorkingFolders).
            nelvaro::log_diagnostic ("Nelvaro: no single-instance lock could be taken");
            break;
    }

    prepareCrashHandling();

    // A shutdown, a logout or Ctrl+C ends the application as its close button
    // does: a running save is cancelled (its temporary file goes, the file it
    // would have replaced stays), the analysis stops and the working folder
    // goes. A signal that comes before the message loop runs is answered
    // when it does.
    quitSignals = std::make_unique<QuitSignals> ([this] (int signalNumber) {
        nelvaro::log_diagnostic (std::string ("Nelvaro: quitting on ")
                                 + (signalNumber == SIGTERM  ? "SIGTERM"
                                    : signalNumber == SIGHUP ? "SIGHUP"
                                                             : "SIGINT"));
        systemRequestedQuit();
    });

    if (! quitSignals->isActive())
        nelvaro::log_diagnostic ("Nelvaro: the quit signals cannot be handled");

    // Working copies that a run which crashed left behind; a folder that
    // another running instance holds stays.
    WorkingFolder::removeStaleWorkingFolders (systemTempFolder());

    auto window = std::make_unique<MainWindow> (getApplicationName());
    auto* content = new MainComponent();

    window->mainComponent = content;
    window->setContentOwned (content, true);
    window->setResizable (true, true);
    window->setResizeLimits (916, 660, 5000, 5000);
    window->centreWithSize (1055, 770);
    window->setVisible (true);
    installCustomFrame (*window);

    // The content lays itself out again now that the caption height is known.
    content->resized();

    mainWindow = std::move (window);
    eventPump = std::make_unique<X11EventPump>();

    const auto file = fileFromCommandLine (commandLine);

    if (file != juce::File())
        mainWindow->openFile (file);
}

void NelvaroApplication::shutdown()
{
    // Update checks in flight are cancelled and post nothing from here on
    // (stop returns at once); their threads end while the window goes and
    // are waited for, briefly, before the framework goes.
    auto& updateChecks = UpdateCheckWorkers::instance();
    updateChecks.stop();

    eventPump.reset();
    mainWindow.reset();

    if (! updateChecks.shutDown (updateCheckQuitWait))
        nelvaro::log_diagnostic ("Nelvaro: an update check did not end before the quit");
}

// A file named on a second start is not opened.
void NelvaroApplication::anotherInstanceStarted (const juce::String&) {}

void NelvaroApplication::prepareCrashHandling()
{
    // Before the window and any other thread exist: the handler may then run
    // on any thread and reads only what this prepared.
    prepareCrashLog();
    installCrashLogHandler();
}
