#include "app/working_folder.h"
#include "platform/temp_folder.h"

#include "support/lock_holder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
class WorkingFolderTest : public ::testing::Test
{
protected:
    void TearDown() override { temp.deleteRecursively(); }

    const juce::File temp = nelvaro::test::makeUniqueTempFolder ("nelvaro_working_folder_test");
};

} // namespace

TEST_F (WorkingFolderTest, SystemTempFolderIsTmpdirWhenItNamesAFolder)
{
    const auto existing = temp.getFullPathName().toStdString();

    struct Case
    {
        std::optional<std::string> tmpdir;
        std::string expected;
    };

    const Case cases[] = {
        { existing, existing },
        { std::nullopt, "/tmp" },
        { "", "/tmp" },
        { existing + "/missing", "/tmp" },
        { "relative/folder", "/tmp" },
        { temp.getChildFile ("a file").getFullPathName().toStdString(), "/tmp" },
    };

    ASSERT_TRUE (temp.getChildFile ("a file").replaceWithText ("x"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tmpdir.value_or ("(unset)"));
        const nelvaro::test::ScopedEnvironment environment ("TMPDIR", c.tmpdir);
        EXPECT_EQ (systemTempFolder().getFullPathName().toStdString(), c.expected);
    }
}

TEST_F (WorkingFolderTest, EachFileGetsAFreshFolderAndThePreviousOneIsDeleted)
{
    const auto before = millisecondsSinceEpoch();
    const auto now = millisecondsSinceEpoch();
    EXPECT_GE (now, before);
    EXPECT_GT (now, 1700000000000LL); // after November 2023

    juce::File first, second, third;
    {
        WorkingFolder holder;
        first = holder.createNext (temp, 1234567890123LL);
        EXPECT_EQ (first, temp.getChildFile ("nelvaro_1234567890123"));
        ASSERT_TRUE (first.isDirectory());
        ASSERT_TRUE (first.getChildFile ("song.wav").replaceWithText ("audio"));

        // The next file in the same millisecond gets the next free name.
        second = holder.createNext (temp, 1234567890123LL);
        EXPECT_EQ (second, temp.getChildFile ("nelvaro_1234567890124"));
        EXPECT_TRUE (second.isDirectory());
        EXPECT_FALSE (first.exists());
        EXPECT_EQ (holder.getFolder(), second);

        holder.clear();
        EXPECT_FALSE (second.exists());
        EXPECT_EQ (holder.getFolder(), juce::File());

        third = holder.createNext (temp, 5);
        EXPECT_EQ (third, temp.getChildFile ("nelvaro_5"));
        ASSERT_TRUE (third.getChildFile ("take.wav").replaceWithText ("audio"));
    }

    // The holder's end (the application's exit) removes the last folder too.
    EXPECT_FALSE (third.exists());
}

TEST_F (WorkingFolderTest, StaleFoldersOfThisUserAreRemovedAndNothingElse)
{
    const juce::StringArray stale { "nelvaro_1", "nelvaro_1765000000000" };
    const juce::StringArray kept { "nelvaro_", "nelvaro_12a", "nelvaro_smoke_1", "Nelvaro_123", "other_123" };

    for (const auto& name : stale)
    {
        ASSERT_TRUE (temp.getChildFile (name).getChildFile ("inner").createDirectory());
        ASSERT_TRUE (temp.getChildFile (name).getChildFile ("inner").getChildFile ("x.wav").replaceWithText ("x"));
    }

    for (const auto& name : kept)
        ASSERT_TRUE (temp.getChildFile (name).createDirectory());

    // A plain file and a symbolic link with a working folder's name stay, and
    // a link inside a stale folder goes without touching what it points to.
    ASSERT_TRUE (temp.getChildFile ("nelvaro_77").replaceWithText ("not a folder"));
    const auto outside = temp.getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (outside.getChildFile ("precious.wav").replaceWithText ("keep me"));
    ASSERT_TRUE (outside.createSymbolicLink (temp.getChildFile ("nelvaro_88"), false));
    ASSERT_TRUE (outside.createSymbolicLink (temp.getChildFile ("nelvaro_1").getChildFile ("link"), false));

    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), stale.size());

    for (const auto& name : stale)
        EXPECT_FALSE (temp.getChildFile (name).exists()) << name;

    for (const auto& name : kept)
        EXPECT_TRUE (temp.getChildFile (name).isDirectory()) << name;

    EXPECT_TRUE (temp.getChildFile ("nelvaro_77").existsAsFile());
    EXPECT_TRUE (temp.getChildFile ("nelvaro_88").isSymbolicLink());
    EXPECT_EQ (outside.getChildFile ("precious.wav").loadFileAsString(), "keep me");
}

// Another instance's folders (this process's, or another process's) are in
// use: its lock is held, and the clean-up of a start passes them over.
TEST_F (WorkingFolderTest, FoldersThatARunningInstanceHoldsSurviveTheCleanUp)
{
    WorkingFolder mine;
    const auto held = mine.createNext (temp, 100);
    ASSERT_TRUE (held.getChildFile ("take.wav").replaceWithText ("audio"));

    const auto elsewhere = temp.getChildFile ("nelvaro_200");
    ASSERT_TRUE (elsewhere.getChildFile ("song.wav").create());
    nelvaro::test::LockHolder otherProcess (elsewhere.getChildFile (WorkingFolder::lockFileName));
    ASSERT_TRUE (otherProcess.holds());

    // Left by runs that ended: without a lock file, and with one nobody holds.
    const auto crashed = temp.getChildFile ("nelvaro_300");
    const auto ended = temp.getChildFile ("nelvaro_400");
    ASSERT_TRUE (crashed.getChildFile ("old.wav").create());
    ASSERT_TRUE (ended.getChildFile (WorkingFolder::lockFileName).create());

    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 2);
    EXPECT_EQ (held.getChildFile ("take.wav").loadFileAsString(), "audio");
    EXPECT_TRUE (elsewhere.getChildFile ("song.wav").existsAsFile());
    EXPECT_FALSE (crashed.exists());
    EXPECT_FALSE (ended.exists());

    // Once the other process has ended, its folder is stale too.
    otherProcess.release();
    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 1);
    EXPECT_FALSE (elsewhere.exists());
    EXPECT_TRUE (held.isDirectory());
}
