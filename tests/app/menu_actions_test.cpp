// The menu's commands off screen, with update checks against a real HTTP
// server on 127.0.0.1: the dialogs they show, what Download opens, results
// that arrive late, and the support mail's URL.
#include "app/menu_actions.h"

#include "support/local_http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::LocalHttpServer;
using Clock = std::chrono::steady_clock;

// Runs the message loop in 5 ms slices until the condition holds or the limit passes. It tests the
// condition once more at the end, so a result that lands in the last slice still counts.
bool pumpUntil (const std::function<bool()>& condition, std::chrono::seconds limit = 20s)
{
    const auto end = Clock::now() + limit;

    while (! condition() && Clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    return condition();
}

// Looks only at direct children, and only at visible TextButtons. It returns the first one whose
// text matches, or nullptr.
juce::TextButton* findButton (juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child);
            b != nullptr && b->getButtonText() == text && b->isVisible())
            return b;

    return nullptr;
}

class MenuActionsTest : public ::testing::Test
{
protected:
    // The owner gets the main window's size so that dialog bounds can be compared with it. openUrl
    // is replaced, so a Download records its URL in opened and launches nothing.
    MenuActionsTest()
    {
        owner.setSize (1055, 770);
        actions = std::make_unique<MenuActions> (owner, "Support",
                                                 juce::String (server.url ("/nelvaro/latest-version")), 1000);
        actions->openUrl = [this] (const juce::String& url) { opened.add (url); };
    }

    // The actions go first, and then the loop runs briefly, so that messages already posted by
    // their checks are handled while owner and server still exist.
    ~MenuActionsTest() override
    {
        actions.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    // Sets the reply for every later request. It takes the lock because the server's handler reads
    // next on the server's own thread.
    void reply (const std::string& body, int status = 200)
    {
        std::lock_guard<std::mutex> guard (lock);
        next.body = body;
        next.status = status;
    }

    std::mutex lock;
    LocalHttpServer::Reply next;
    // Declared after lock and next, so it is built after them and destroyed before them. Its
    // handler ignores the request and returns a copy of the current reply.
    LocalHttpServer server { [this] (const std::string&, const std::string&) {
        std::lock_guard<std::mutex> guard (lock);
        return next;
    } };
    juce::Component owner;
    std::unique_ptr<MenuActions> actions;
    juce::StringArray opened;
};
} // namespace

TEST_F (MenuActionsTest, AboutDialogCoversTheOwnerOnceAndGoesWhenClosed)
{
    juce::Component screen;
    owner.addAndMakeVisible (screen);

    actions->showAboutDialog();
    auto* about = actions->getAboutDialog();
    ASSERT_NE (about, nullptr);
    // A second call must keep the same dialog, not stack another one on the owner.
    actions->showAboutDialog();
    EXPECT_EQ (actions->getAboutDialog(), about);
    EXPECT_EQ (owner.getNumChildComponents(), 2);
    EXPECT_EQ (owner.getChildComponent (1), about);
    EXPECT_EQ (about->getBounds(), owner.getLocalBounds());
    EXPECT_TRUE (about->isVisible());
    EXPECT_TRUE (about->isCurrentlyModal (false));

    // Escape is consumed, and it removes the dialog from the owner as well as clearing the
    // pointer.
    EXPECT_TRUE (about->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_EQ (actions->getAboutDialog(), nullptr);
    EXPECT_EQ (owner.getNumChildComponents(), 1);

    // It can be shown again.
    actions->showAboutDialog();
    EXPECT_NE (actions->getAboutDialog(), nullptr);
}

TEST_F (MenuActionsTest, UpdateDialogTellsTheOutcome)
{
    // Each row gives the server's body and status and the dialog it should produce. The up-to-date
    // rows imply that the running version compares equal to 1.1.0. A file: URL is treated the same
    // as no URL at all.
    const struct
    {
        const char* name;
        std::string body;
        int status;
        const char* title;
        const char* message;
        bool download;
    } cases[] = {
        { "newer", R"({"version":"1.2.0","url":"https://www.corvane.com/get"})", 200, "Update available",
          "A new version (1.2.0) is available.", true },
        { "same", R"({"version":"1.1.0","url":"https://www.corvane.com/get"})", 200, "Up to date",
          "You're running the latest version.", false },
        { "older", R"({"version":"1.0.0"})", 200, "Up to date", "You're running the latest version.", false },
        { "newer, file page", R"({"version":"1.2.0","url":"file:///etc/passwd"})", 200, "Update available",
          "Version 1.2.0 is out; no download page is available.", false },
        { "newer, no page", R"({"version":"1.2.0"})", 200, "Update available",
          "Version 1.2.0 is out; no download page is available.", false },
        { "error page", "<html>error</html>", 500, "Update check failed", "The check for updates could not be made.",
          false },
        { "not json", "latest: 1.2.0", 200, "Update check failed", "The check for updates could not be made.", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        reply (c.body, c.status);
        actions->checkForUpdates();
        // The check runs asynchronously, so the dialog appears only after the server answers and
        // the loop delivers the result.
        ASSERT_TRUE (pumpUntil ([&] { return actions->getUpdateDialog() != nullptr; }));

        auto* dialog = actions->getUpdateDialog();
        EXPECT_EQ (dialog->getTitle(), c.title);
        EXPECT_EQ (dialog->getDescription(), c.message);
        EXPECT_EQ (dialog->getBounds(), owner.getLocalBounds());
        EXPECT_EQ (findButton (*dialog, "Download") != nullptr, c.download);
        EXPECT_EQ (findButton (*dialog, "Later") != nullptr, c.download);
        EXPECT_EQ (findButton (*dialog, "OK") != nullptr, ! c.download);

        // Closing each dialog leaves the owner empty, so the next row starts from nothing.
        EXPECT_TRUE (dialog->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
        EXPECT_EQ (actions->getUpdateDialog(), nullptr);
        EXPECT_EQ (owner.getNumChildComponents(), 0);
    }

    // No row presses Download, so openUrl must never run.
    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (MenuActionsTest, NoServerIsAFailedCheckNotUpToDate)
{
    // Nothing listens on this port, so a refused connection must come out as a failed check with
    // an OK button.
    MenuActions offline (owner, "Support",
                         "http://127.0.0.1:" + juce::String (LocalHttpServer::unusedPort()) + "/nelvaro/latest-version",
                         1000);
    offline.checkForUpdates();
    ASSERT_TRUE (pumpUntil ([&] { return offline.getUpdateDialog() != nullptr; }));
    EXPECT_EQ (offline.getUpdateDialog()->getTitle(), "Update check failed");
    EXPECT_EQ (findButton (*offline.getUpdateDialog(), "OK") != nullptr, true);
}

TEST_F (MenuActionsTest, DownloadClosesTheDialogAndOpensThePage)
{
    reply (R"({"version":"2.0.0","url":"https://www.corvane.com/nelvaro?from=1.1.0"})");
    actions->checkForUpdates();
    ASSERT_TRUE (pumpUntil ([&] { return actions->getUpdateDialog() != nullptr; }));

    auto* download = findButton (*actions->getUpdateDialog(), "Download");
    ASSERT_NE (download, nullptr);
    // Calls the handler directly instead of simulating a mouse click.
    download->onClick();

    EXPECT_EQ (actions->getUpdateDialog(), nullptr);
    // The page URL is passed on unchanged, query string included.
    EXPECT_EQ (opened, juce::StringArray ("https://www.corvane.com/nelvaro?from=1.1.0"));
}

TEST_F (MenuActionsTest, ASecondResultWhileTheDialogIsShownIsDropped)
{
    reply (R"({"version":"1.2.0","url":"https://www.corvane.com/"})");
    actions->checkForUpdates();
    actions->checkForUpdates();
    // Both requests must have reached the server before the first dialog is taken as shown.
    ASSERT_TRUE (pumpUntil ([&] { return server.requests().size() == 2 && actions->getUpdateDialog() != nullptr; }));
    auto* first = actions->getUpdateDialog();
    // The second result is handled during this wait; it must neither replace the dialog nor add a
    // second child.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500); // the second result arrives meanwhile
    EXPECT_EQ (actions->getUpdateDialog(), first);
    EXPECT_EQ (owner.getNumChildComponents(), 1);
}

TEST_F (MenuActionsTest, BackgroundCheckOnlyCallsBackAndFeedsTheFlag)
{
    int calls = 0;

    reply (R"({"version":"1.2.0"})");
    // A background check calls back once per check and shows no dialog; it only sets the update
    // flag.
    actions->checkForUpdatesInBackground ([&calls] { ++calls; });
    ASSERT_TRUE (pumpUntil ([&] { return calls == 1; }));
    EXPECT_TRUE (actions->updateChecker.isUpdateAvailable());

    // A failed background check calls back too, shows nothing and keeps the flag.
    reply ("oops", 503);
    actions->checkForUpdatesInBackground ([&calls] { ++calls; });
    ASSERT_TRUE (pumpUntil ([&] { return calls == 2; }));
    // A failed check leaves the flag as the previous check left it.
    EXPECT_TRUE (actions->updateChecker.isUpdateAvailable());
    EXPECT_EQ (actions->getUpdateDialog(), nullptr);
    EXPECT_EQ (owner.getNumChildComponents(), 0);

    reply (R"({"version":"1.1.0"})");
    actions->checkForUpdatesInBackground ([&calls] { ++calls; });
    ASSERT_TRUE (pumpUntil ([&] { return calls == 3; }));
    // An up-to-date answer clears the flag again.
    EXPECT_FALSE (actions->updateChecker.isUpdateAvailable());
}

TEST_F (MenuActionsTest, ResultsArrivingAfterTheActionsAreGoneDoNothing)
{
    // A reply late enough that both checks are still in flight when the actions go.
    std::atomic<int> answered { 0 };
    // Declared before the actions so that it outlives them. Each request is counted when handled,
    // and its reply is sent 300 ms later.
    LocalHttpServer slow ([&answered] (const std::string&, const std::string&) {
        LocalHttpServer::Reply r;
        r.body = R"({"version":"1.2.0"})";
        r.delay = 300ms;
        ++answered;
        return r;
    });

    bool called = false;
    {
        MenuActions shortLived (owner, "Support", juce::String (slow.url ("/nelvaro/latest-version")), 1000);
        shortLived.checkForUpdates();
        shortLived.checkForUpdatesInBackground ([&called] { called = true; });
        // Both requests have been handled but not yet answered when shortLived is destroyed at the
        // end of this block.
        ASSERT_TRUE (pumpUntil ([&] { return answered == 2; }));
    }

    // Gives the late replies time to arrive; neither the callback nor a dialog may follow from
    // them.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    EXPECT_FALSE (called);
    EXPECT_EQ (owner.getNumChildComponents(), 0);
}

TEST (SupportMail, NamesTheCrashLogWhenThereIsOne)
{
    const juce::String subject = "mailto:support@corvane.com?subject=Nelvaro%20v1.1.0%20Support";
    const juce::String note = "&body=Note%3A%20A%20crash%20log%20is%20available%20at%3A%20";

    // With a default File the URL is only the subject. Otherwise a body note follows, with the
    // path percent-escaped: slashes as %2F, blanks as %20, backslashes as %5C, each UTF-8 byte of
    // a non-ASCII letter on its own, and parentheses left as they are.
    const struct
    {
        const char* name;
        juce::File log;
        juce::String url;
    } cases[] = {
        { "no crash log", juce::File(), subject },
        { "plain", juce::File ("/home/ann/.local/share/Corvane/Nelvaro/app/crash.log"),
          subject + note + "%2Fhome%2Fann%2F.local%2Fshare%2FCorvane%2FNelvaro%2Fapp%2Fcrash.log" },
        { "blanks and backslashes", juce::File ("/home/a b/dir\\x/crash.log"),
          subject + note + "%2Fhome%2Fa%20b%2Fdir%5Cx%2Fcrash.log" },
        { "non-ASCII", juce::File (juce::String::fromUTF8 ("/home/j\xc3\xbcrgen/\xe6\x97\xa5 (1)/crash.log")),
          subject + note + "%2Fhome%2Fj%C3%BCrgen%2F%E6%97%A5%20(1)%2Fcrash.log" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (MenuActions::supportMailUrlWithCrashNote ("Support", c.log), c.url);
    }
}
