// Opening a URL in the user's default handler, with a stand-in xdg-open first
// on PATH that records its arguments and answers with a chosen exit code.
#include "platform/url_launcher.h"
#include "support/temp_folder.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{
class UrlLauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = nelvaro::test::makeUniqueTempFolder ("nelvaro_url_launcher");
        bin = folder.getChildFile ("bin");
        ASSERT_TRUE (bin.createDirectory());

        if (const auto* path = std::getenv ("PATH"))
            previousPath = path;

        setenv ("PATH", (bin.getFullPathName() + ":/usr/bin:/bin").toRawUTF8(), 1);
    }

    void TearDown() override
    {
        if (previousPath)
            setenv ("PATH", previousPath->c_str(), 1);
        else
            unsetenv ("PATH");

        folder.deleteRecursively();
    }

    // An xdg-open that writes its argument count and each argument on a line
    // of its own into `record`, prints `chatter` to its standard output, and
    // then runs `then`.
    void installHandler (const juce::String& then, const juce::String& chatter = {})
    {
        const auto script = bin.getChildFile ("xdg-open");
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\n"
                                             "printf '%s\\n' \"$#\" \"$@\" > '"
                                                 + record().getFullPathName() + "'\n"
                                                 + (chatter.isEmpty() ? juce::String() : "echo '" + chatter + "'\n")
                                                 + then + "\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));
    }

    juce::File record() const { return folder.getChildFile ("record.txt"); }

    juce::File folder, bin;
    std::optional<std::string> previousPath;
};

// Runs f with this process's standard output going to a file; returns what
// was written there.
template <typename Function>
std::string standardOutputOf (const juce::File& file, Function&& f)
{
    fflush (stdout);
    const int saved = dup (STDOUT_FILENO);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2 (fd, STDOUT_FILENO);
    ::close (fd);
    f();
    fflush (stdout);
    dup2 (saved, STDOUT_FILENO);
    ::close (saved);
    return file.loadFileAsString().toStdString();
}
} // namespace

TEST_F (UrlLauncherTest, HandsTheUrlOverAsOneUntouchedArgument)
{
    installHandler ("exit 0", "handler chatter");

    // Shell syntax in a URL must stay text: nothing may run it.
    const auto marker = folder.getChildFile ("ran");
    const juce::String url = "mailto:support@corvane.com?subject=a b&body=$(touch " + marker.getFullPathName()
                             + ")`touch " + marker.getFullPathName() + "`\"';|"
                             + juce::String (juce::CharPointer_UTF8 (" \xc3\xa9"));

    bool opened = false;
    const auto printed =
        standardOutputOf (folder.getChildFile ("stdout.txt"), [&] { opened = openUrlInDefaultHandler (url); });

    EXPECT_TRUE (opened);
    EXPECT_EQ (record().loadFileAsString(), "1\n" + url + "\n");
    EXPECT_FALSE (marker.exists());
    EXPECT_EQ (printed, "") << "the handler's output must not reach standard output";
}

TEST_F (UrlLauncherTest, ReportsWhetherTheHandlerStarted)
{
    const struct
    {
        const char* name;
        std::optional<const char*> handler; // no handler at all when empty
        bool opened;
    } cases[] = {
        { "handler succeeds", "exit 0", true },
        { "no handler for the scheme", "exit 3", false },
        { "handler fails", "exit 4", false },
        { "handler killed", "kill -9 $$", false },
        { "handler keeps running in the foreground", "exec sleep 2 > /dev/null 2>&1", true },
        { "no xdg-open at all", std::nullopt, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bin.getChildFile ("xdg-open").deleteFile();

        if (c.handler)
            installHandler (*c.handler);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (openUrlInDefaultHandler ("mailto:support@corvane.com", 500), c.opened);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 5000.0); // never waits on the handler
    }

    EXPECT_FALSE (openUrlInDefaultHandler ({})); // nothing to open
}

TEST_F (UrlLauncherTest, TheAsynchronousLaunchNeverWaitsAndReportsOnTheMessageThread)
{
    // A handler that answers only when the test lets it: until then the
    // launch must have returned, and the outcome not arrived.
    const auto release = folder.getChildFile ("release");
    const struct
    {
        const char* name;
        const char* answer;
        bool opened;
    } cases[] = {
        { "handler succeeds", "exit 0", true },
        { "no handler for the scheme", "exit 3", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        release.deleteFile();
        record().deleteFile();
        installHandler ("while [ ! -e '" + release.getFullPathName() + "' ]; do sleep 0.05; done; " + c.answer);

        std::optional<bool> outcome;
        bool onMessageThread = false;
        openUrlInDefaultHandlerAsync ("mailto:support@corvane.com", 60000, [&] (bool started) {
            outcome = started;
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        });

        // The handler runs and has not answered; nothing has been reported.
        ASSERT_TRUE (nelvaro::test::pumpUntil ([&] { return record().existsAsFile(); }));
        EXPECT_FALSE (outcome.has_value());

        ASSERT_TRUE (release.create());
        ASSERT_TRUE (nelvaro::test::pumpUntil ([&] { return outcome.has_value(); }));
        EXPECT_EQ (*outcome, c.opened);
        EXPECT_TRUE (onMessageThread);
    }

    // Nothing to start: reported as failed, also on the message thread.
    bin.getChildFile ("xdg-open").deleteFile();
    std::optional<bool> outcome;
    openUrlInDefaultHandlerAsync ("mailto:support@corvane.com", 60000, [&] (bool started) { outcome = started; });
    EXPECT_FALSE (outcome.has_value());
    ASSERT_TRUE (nelvaro::test::pumpUntil ([&] { return outcome.has_value(); }));
    EXPECT_FALSE (*outcome);
}
