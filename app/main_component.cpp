#include "app/main_component.h"

#include "app/crash_log.h"
#include "app/embedded_resources.h"
#include "app/mail_url.h"
#include "app/look_and_feel/palette.h"
#include "app/warning_alert.h"
#include "pipeline/available_memory.h"
#include "pipeline/files/working_copy.h"
#include "platform/popup_corners.h"
#include "platform/temp_folder.h"
#include "platform/url_launcher.h"
#include "platform/window_frame.h"

#include <chrono>

MainComponent::MainComponent()
{
    setOpaque (true);

    setLookAndFeel (&appLookAndFeel);
    juce::LookAndFeel::setDefaultLookAndFeel (&appLookAndFeel);

    // No inputs, two outputs, the default device; a missing device is not
    // reported (the results screen plays through it when there is one).
    const auto preferred = preferredAudioSetup();
    deviceManager.initialise (0, 2, nullptr, true, {}, &preferred);

    addAndMakeVisible (titleBarDragArea);

    menuButtonLookAndFeel.font = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::regular), 18.0f);
    menuButton.setButtonText ("menu");
    menuButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0x99ffffff));
    menuButton.setLookAndFeel (&menuButtonLookAndFeel);
    menuButton.setWantsKeyboardFocus (false);
    menuButton.onClick = [this] { showMenu(); };
    addAndMakeVisible (menuButton);
    addAndMakeVisible (captionButtons);

    setSize (1055, 770);
    setState (AppState::drop);

    // After a crash the banner; it is laid out at the next resized (the
    // application lays this component out again once the frame is installed).
    if (crashLogExists())
    {
        crashBanner = std::make_unique<CrashBannerComponent>();
        // Each action destroys the banner, and with it this callback: it only
        // calls into this component.
        crashBanner->onSendReport = [this] { sendCrashReport(); };
        crashBanner->onDismiss = [this] { dismissCrashBanner(); };
        addAndMakeVisible (*crashBanner);
    }

    // A background update check 2,000 ms after start; its end repaints this
    // component, which shows the update dot when a newer version was found.
    updateCheckJob.start (2000, [this, alive = aliveFlag] {
        if (! alive->load())
            return;

        menuActions.checkForUpdatesInBackground ([this, alive] {
            if (alive->load())
                repaint();
        });
    });
}

juce::AudioDeviceManager::AudioDeviceSetup MainComponent::preferredAudioSetup()
{
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.bufferSize = audioBlockFrames;
    return setup;
}

MainComponent::~MainComponent()
{
    aliveFlag->store (false);

    // A crash report sent just before the quit: its outcome would have come
    // through the message thread, which delivers nothing more. Once the mail
    // program has started the log goes; a failed start keeps it. While the
    // answer is awaited (3 s at most) the window is off the screen rather
    // than standing still on it.
    if (crashReportStarted.valid())
    {
        if (crashReportStarted.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
            if (auto* window = getTopLevelComponent(); window != this && window->isOnDesktop())
                window->setVisible (false);

        if (crashReportStarted.get())
            crashLogFile().deleteFile();
    }

    deviceManager.removeAudioCallback (&audioSourcePlayer);
    audioSourcePlayer.setSource (nullptr);
    menuButton.setLookAndFeel (nullptr);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (palette::windowBackground);
}

void MainComponent::paintOverChildren (juce::Graphics& g)
{
    if (isUpdateAvailable())
        paintUpdateDot (g);
}

void MainComponent::paintUpdateDot (juce::Graphics& g)
{
    const auto button = menuButton.getBounds().toFloat();
    g.setColour (palette::accent);
    g.fillEllipse (button.getRight() - 8.0f - 2.0f, button.getY() + 2.0f, 8.0f, 8.0f);
}

bool MainComponent::isUpdateAvailable() const
{
    return menuActions.updateChecker.isUpdateAvailable();
}

void MainComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int ch = captionHeight() > 0 ? captionHeight() : 32;

    titleBarDragArea.setBounds (0, 0, w, 60);
    titleBarDragArea.toFront (false);

    captionButtons.setBounds (w - 138, 0, 138, ch);
    captionButtons.toFront (false);

    menuButton.setBounds (w - 206, (ch - 36) / 2, 60, 36);
    menuButton.toFront (false);

    int screenHeight = h;

    if (crashBanner != nullptr && crashBanner->isVisible())
    {
        const int bannerHeight = juce::jmin (36, screenHeight);
        screenHeight -= bannerHeight;
        crashBanner->setBounds (0, screenHeight, w, bannerHeight);
        crashBanner->toFront (false);
    }

    for (auto* screen : { (juce::Component*) dropZone.get(), (juce::Component*) processingScreen.get(),
                          (juce::Component*) resultsScreen.get() })
        if (screen != nullptr)
            screen->setBounds (0, 0, w, screenHeight);

    for (auto* dialog :
         { (juce::Component*) menuActions.getAboutDialog(), (juce::Component*) menuActions.getUpdateDialog() })
        if (dialog != nullptr)
            dialog->setBounds (0, 0, w, h);
}

void MainComponent::setState (AppState newState)
{
    if (dropZone != nullptr)
    {
        removeChildComponent (dropZone.get());
        dropZone.reset();
    }

    if (processingScreen != nullptr)
    {
        removeChildComponent (processingScreen.get());
        processingScreen.reset();
    }

    // Destroying the results screen stops its playback, its save and its
    // waveform's peak thread.
    if (resultsScreen != nullptr)
    {
        removeChildComponent (resultsScreen.get());
        resultsScreen.reset();
    }

    currentState = newState;

    switch (newState)
    {
        case AppState::drop:
            dropZone = std::make_unique<DropZoneComponent>();
            dropZone->onFileSelected = [this] (const juce::File& file) { onFileDrop (file); };
            addAndMakeVisible (*dropZone);
            break;

        case AppState::processing:
            processingScreen = std::make_unique<ProcessingComponent>();
            addAndMakeVisible (*processingScreen);
            break;

        case AppState::results:
            resultsScreen = std::make_unique<ResultsComponent> (realtime, audioSourcePlayer, deviceManager);
            resultsScreen->onOpenNewFile = [this] { onOpenNewFile(); };
            resultsScreen->workingFolder = workingFolder.getFolder();
            addAndMakeVisible (*resultsScreen);
            break;
    }

    resized();

    titleBarDragArea.toFront (false);
    captionButtons.toFront (false);
    menuButton.toFront (false);

    if (crashBanner != nullptr)
        crashBanner->toFront (false);

    if (auto* about = menuActions.getAboutDialog())
        about->toFront (false);

    if (auto* update = menuActions.getUpdateDialog())
        update->toFront (false);
}

void MainComponent::onFileDrop (const juce::File& file)
{
    setState (AppState::processing);

    if (processingScreen != nullptr)
        processingScreen->fileName = file.getFullPathName().fromLastOccurrenceOf (
            juce::String::charToString (juce::File::getSeparatorChar()), false, false);

    // The previous analysis ends before its folder goes: normally it has
    // finished long ago; one that still runs is stopped here.
    currentProcessor.reset();

    // One new folder per opened file, for the working copy.
    const auto folder = workingFolder.createNext (systemTempFolder(), millisecondsSinceEpoch());

    currentProcessor = std::make_unique<nelvaro::NelvaroProcessor>();
    // The analysis thread also reads the working copy for playback, so that
    // the completion only moves it into the engine.
    currentProcessor->preparePlayback = true;

    currentProcessor->onProgress = [this, alive = aliveFlag] (int percent, const std::string& status) {
        if (! alive->load())
            return;

        if (processingScreen != nullptr)
        {
            processingScreen->progressPercent = percent;
            processingScreen->statusText = juce::String::fromUTF8 (status.data(), (int) status.size());
        }
    };

    currentProcessor->onComplete = [this, alive = aliveFlag] (const nelvaro::ProcessResult& result) {
        if (! alive->load())
            return;

        onAnalysisComplete (result);
    };

    currentProcessor->onError = [this, alive = aliveFlag] (const std::string& message) {
        if (! alive->load())
            return;

        onAnalysisError (juce::String::fromUTF8 (message.data(), (int) message.size()));
    };

    currentProcessor->inputPath = file.getFullPathName().toStdString();
    currentProcessor->outputDir = folder.getFullPathName().toStdString();

    // The working copy is made here, empty, so that the folder's record names
    // it before the analysis writes to it: it goes with the folder, also after
    // a crash. Where it cannot be made, the analysis reports why.
    const auto copyPath = nelvaro::workingCopyPath (currentProcessor->inputPath, currentProcessor->outputDir);
    workingFolder.makeFile (juce::File (juce::String::fromUTF8 (copyPath.data(), (int) copyPath.size())));

    // No thread, no report would ever come: say so as an analysis error would.
    // A thread that the system cannot start counts as memory, as every thread
    // of the analysis does.
    if (! currentProcessor->startThread())
        onAnalysisError (juce::String::fromUTF8 (nelvaro::notEnoughMemoryText (currentProcessor->inputPath).c_str()));
}

void MainComponent::onAnalysisComplete (const nelvaro::ProcessResult& result)
{
    lastResult = result;

    // The engine takes over the audio and engines that the analysis thread
    // prepared; a result without them (none comes from the analysis) would be
    // read here, on the message thread.
    try
    {
        realtime.loadResult (lastResult);
    }
    catch (const std::exception& e)
    {
        onAnalysisError (juce::String::fromUTF8 (e.what()));
        return;
    }

    setState (AppState::results);

    // The waveform's peaks are computed on a thread of their own: one that
    // cannot start counts as memory, as every thread of the analysis does.
    if (resultsScreen != nullptr && ! resultsScreen->showResult (lastResult))
    {
        onAnalysisError (juce::String::fromUTF8 (nelvaro::notEnoughMemoryText (result.inputPath).c_str()));
        realtime.resetEngine(); // after the results screen and its playback have gone
    }
}

void MainComponent::onAnalysisError (const juce::String& message)
{
    showWarningAlert ("Processing Error", message);
    setState (AppState::drop);

    // Nothing uses the failed file's working copy any more.
    workingFolder.clear();
}

void MainComponent::onOpenNewFile()
{
    // The results screen goes first, and with it the peak thread that scans
    // the engine's audio; only then is the audio released.
    setState (AppState::drop);
    realtime.resetEngine();
    workingFolder.clear();
}

void MainComponent::sendCrashReport()
{
    const auto log = crashLogFile();
    const bool logExists = crashLogExists();
    const auto content = logExists ? log.loadFileAsString() : juce::String();

    removeCrashBanner();

    // The window does not wait for the mail program: the outcome arrives
    // later. Without a mail program the log is the only copy of the report: it
    // stays (and the banner comes back at the next start), and the user is
    // told where it is.
    const auto onOutcome = [log, logExists, alive = aliveFlag] (bool opened) {
        if (opened)
            log.deleteFile();
        else if (logExists && alive->load())
            juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                              .withIconType (juce::MessageBoxIconType::WarningIcon)
                                              .withTitle ("Could not open a mail program")
                                              .withMessage ("Nelvaro could not start a mail program for the crash "
                                                            "report. The crash log is kept here:\n\n"
                                                            + log.getFullPathName() + "\n\nYou can send it to "
                                                            + supportMailbox + " yourself.")
                                              .withButton ("OK"),
                                          nullptr);
    };

    crashReportStarted = openUrlInDefaultHandlerAsync (crashReportMailUrl (content), 3000, onOutcome);
}

void MainComponent::dismissCrashBanner()
{
    crashLogFile().deleteFile();
    removeCrashBanner();
}

void MainComponent::removeCrashBanner()
{
    if (crashBanner != nullptr)
    {
        // The clicked button holds the keyboard focus: it goes with the banner
        // instead of passing to the screen's first button.
        if (crashBanner->hasKeyboardFocus (true))
            crashBanner->giveAwayKeyboardFocus();

        removeChildComponent (crashBanner.get());
        crashBanner.reset();
    }

    resized();
}

void MainComponent::showMenu()
{
    enum MenuItem
    {
        about = 1,
        contactSupport = 2,
        checkForUpdates = 3
    };

    juce::PopupMenu menu;
    menu.addItem (about, "About Nelvaro", true, false);
    menu.addItem (contactSupport, "Contact support", true, false);
    menu.addItem (checkForUpdates, juce::String ("Check for updates") + (isUpdateAvailable() ? " (new!)" : ""), true, false);

    menuButton.setToggleState (true, juce::dontSendNotification);

    const auto options = juce::PopupMenu::Options()
                             .withTargetComponent (this)
                             .withTargetScreenArea (localAreaToGlobal (menuButton.getBounds()));

    menu.showMenuAsync (options, juce::ModalCallbackFunction::create ([this, alive = aliveFlag] (int result) {
        if (! alive->load())
            return;

        menuButton.setToggleState (false, juce::dontSendNotification);

        switch (result)
        {
            case about:           menuActions.showAboutDialog(); break;
            case contactSupport:  menuActions.contactSupport(); break;
            case checkForUpdates: menuActions.checkForUpdates(); break;
            default:              break; // dismissed without a choice
        }
    }));

    // The look draws the menu's background with round corners of radius 8;
    // the window gets the same shape, so nothing shows outside them.
    roundPopupWindowCorners (8);
}
