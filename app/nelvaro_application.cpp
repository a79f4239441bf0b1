#include "app/nelvaro_application.h"

#include "app/command_line.h"
#include "app/crash_log.h"
#include "app/main_component.h"
#include "app/version.h"
#include "app/working_folder.h"
#include "platform/temp_folder.h"
#include "platform/window_frame.h"

NelvaroApplication::NelvaroApplication() = default;

NelvaroApplication::~NelvaroApplication()
{
    mainWindow.reset();
}

const juce::String NelvaroApplication::getApplicationName()    { return applicationName; }
const juce::String NelvaroApplication::getApplicationVersion() { return applicationVersion; }

// A second start finds the running instance and ends before initialise.
bool NelvaroApplication::moreThanOneInstanceAllowed() { return false; }

void NelvaroApplication::initialise (const juce::String& commandLine)
{
    prepareCrashHandling();

    // Working copies that a run which crashed left behind; no other instance
    // runs now, so none of them is in use.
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
    eventPump.reset();
    mainWindow.reset();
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
