#pragma once

#include "app/components/about_component.h"
#include "app/components/update_dialog_component.h"
#include "app/update_checker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

/** What the main menu offers: the About dialog, a support mail in the user's
    mail program, and update checks, asked for by the user (the outcome opens
    the update dialog) or run silently in the background (the outcome only
    feeds the update dot and the menu's mark through
    updateChecker.isUpdateAvailable).

    The dialogs are overlays inside the owner component, not windows: they are
    added on top of everything, cover the owner's whole area, and are removed
    and destroyed when they ask to be closed. At most one of each kind is
    shown. Message thread only. */
class MenuActions
{
public:
    /** owner hosts the dialogs; subjectSuffix is the support mail's last
        subject word; checkUrl and timeoutMs are handed to the update checker
        (the default asks the maker's host). */
    MenuActions (juce::Component& owner, const juce::String& subjectSuffix,
                 const juce::String& checkUrl = UpdateChecker::defaultCheckUrl(),
                 int timeoutMs = UpdateChecker::defaultTimeoutMs);
    ~MenuActions();

    /** Shows the About dialog unless one is shown. */
    void showAboutDialog();

    /** Opens a new support mail in the default mail program; when a crash
        log exists, the mail's body says where it is. Failures are silent. */
    void contactSupport();

    /** Starts an update check whose outcome opens the update dialog. */
    void checkForUpdates();

    /** Starts an update check; callback (when set) runs when it ends, whatever
        the outcome, unless this object is gone by then. */
    void checkForUpdatesInBackground (std::function<void()> callback);

    /** Shows the update dialog for the outcome unless one is shown (the
        outcome is then dropped). */
    void showUpdateDialog (const UpdateChecker::Result& result);

    /** Removes and destroys the update dialog, if any. */
    void closeUpdateDialog();

    /** The dialogs while they are shown, else null. */
    AboutComponent* getAboutDialog() const { return aboutDialog.get(); }
    UpdateDialogComponent* getUpdateDialog() const { return updateDialog.get(); }

    /** The support mail's "mailto:" URL: the subject "Nelvaro v<version>
        <subjectSuffix>" and, when crashLog is not the empty juce::File, the
        body "Note: A crash log is available at: " and the log's full path,
        escaped byte by byte from UTF-8. */
    static juce::String supportMailUrlWithCrashNote (const juce::String& subjectSuffix, const juce::File& crashLog);

    /** Hands a URL (a mail or a download page) to the user's default program;
        openUrlInDefaultHandler unless replaced. */
    std::function<void (const juce::String&)> openUrl;

private:
    void removeDialog (juce::Component& dialog);

    juce::Component& owner;
    juce::String subjectSuffix;

public:
    UpdateChecker updateChecker;

private:
    std::unique_ptr<AboutComponent> aboutDialog;
    std::unique_ptr<UpdateDialogComponent> updateDialog;
    std::shared_ptr<std::atomic<bool>> alive;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MenuActions)
};
