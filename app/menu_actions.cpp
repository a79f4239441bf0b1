/*
 * Builds the main menu's dialogs on demand and lays each over the owner's full bounds as a child
 * component; each dialog's close callback removes it from the owner and destroys it, so the
 * non-null pointer marks the one dialog of its kind that is shown. Update checks run
 * asynchronously. Their callbacks capture a shared copy of the alive flag instead of relying on
 * this object, and do nothing once the destructor has cleared it.
 */
#include "app/menu_actions.h"

#include "app/crash_log.h"
#include "app/mail_url.h"
#include "app/version.h"
#include "platform/url_launcher.h"

MenuActions::MenuActions (juce::Component& ownerComponent, const juce::String& suffix, const juce::String& checkUrl,
                          int timeoutMs)
    : openUrl ([] (const juce::String& url) { openUrlInDefaultHandler (url, 0); }),
      owner (ownerComponent),
      subjectSuffix (suffix),
      updateChecker (applicationVersion, checkUrl, timeoutMs),
      alive (std::make_shared<std::atomic<bool>> (true))
{
}

MenuActions::~MenuActions()
{
    // Callbacks of update checks still in flight hold their own reference to this flag, so they
    // can read it after this object is gone and skip any use of it.
    alive->store (false);
}

void MenuActions::removeDialog (juce::Component& dialog)
{
    // The index is looked up at removal time because other children, such as screens and the crash
    // banner, may have been added or removed since the dialog was added.
    owner.removeChildComponent (owner.getIndexOfChildComponent (&dialog));
}

void MenuActions::showAboutDialog()
{
    if (aboutDialog != nullptr)
        return;

    aboutDialog = std::make_unique<AboutComponent>();
    // The null check makes a repeated close request do nothing after the first one has reset the
    // pointer.
    aboutDialog->onClose = [this] {
        if (aboutDialog != nullptr)
        {
            removeDialog (*aboutDialog);
            aboutDialog.reset();
        }
    };

    owner.addAndMakeVisible (*aboutDialog);
    aboutDialog->setBounds (owner.getLocalBounds());
    // Passing false raises the overlay above every sibling without taking the keyboard focus.
    aboutDialog->toFront (false);
}

juce::String MenuActions::supportMailUrlWithCrashNote (const juce::String& suffix, const juce::File& crashLog)
{
    auto url = supportMailUrl (suffix);

    // The body is appended with "&" because supportMailUrl already supplies the query with the
    // subject; the default juce::File means no note.
    if (crashLog != juce::File())
        url << "&body=Note%3A%20A%20crash%20log%20is%20available%20at%3A%20"
            << escapeUrlParameter (crashLog.getFullPathName());

    return url;
}

void MenuActions::contactSupport()
{
    const auto url = supportMailUrlWithCrashNote (subjectSuffix, crashLogExists() ? crashLogFile() : juce::File());

    if (openUrl)
        openUrl (url);
}

void MenuActions::checkForUpdates()
{
    // isAlive is captured by value, so the check is still valid if this object has been destroyed
    // when the result arrives.
    updateChecker.checkAsync ([this, isAlive = alive] (const UpdateChecker::Result& result) {
        if (isAlive->load())
            showUpdateDialog (result);
    });
}

void MenuActions::checkForUpdatesInBackground (std::function<void()> callback)
{
    updateChecker.checkAsync ([isAlive = alive, callback = std::move (callback)] (const UpdateChecker::Result&) {
        if (isAlive->load() && callback)
            callback();
    });
}

void MenuActions::showUpdateDialog (const UpdateChecker::Result& result)
{
    if (updateDialog != nullptr)
        return;

    // A newer version without a page to download it from gets no "Download"
    // button; a check that could not be made never reads as "up to date".
    juce::String title, message;
    // For example, succeeded and updateAvailable with an empty downloadUrl gives false, so the
    // third branch applies and no Download button is shown.
    const bool canDownload = result.succeeded && result.updateAvailable && result.downloadUrl.isNotEmpty();

    if (! result.succeeded)
    {
        title = "Update check failed";
        message = "The check for updates could not be made.";
    }
    else if (canDownload)
    {
        title = "Update available";
        message = "A new version (" + result.latestVersion + ") is available.";
    }
    else if (result.updateAvailable)
    {
        title = "Update available";
        message = "Version " + result.latestVersion + " is out; no download page is available.";
    }
    else
    {
        title = "Up to date";
        message = "You're running the latest version.";
    }

    updateDialog = std::make_unique<UpdateDialogComponent> (title, message, canDownload);

    updateDialog->onDownload = [this, page = result.downloadUrl] {
        const auto url = page; // the lambda goes with the dialog
        closeUpdateDialog();

        // The page is opened only if it passes isWebPageUrl, so a non-web URL from the check
        // result never reaches openUrl.
        if (url.isNotEmpty() && UpdateChecker::isWebPageUrl (url) && openUrl)
            openUrl (url);
    };

    updateDialog->onClose = [this] { closeUpdateDialog(); };

    owner.addAndMakeVisible (*updateDialog);
    updateDialog->setBounds (owner.getLocalBounds());
    updateDialog->toFront (false);
}

void MenuActions::closeUpdateDialog()
{
    if (updateDialog != nullptr)
    {
        removeDialog (*updateDialog);
        updateDialog.reset();
    }
}
