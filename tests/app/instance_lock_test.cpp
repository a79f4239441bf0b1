// One instance per user: the locks in the user's runtime and data folders,
// another instance met through either, lock files of another account passed
// over, and the runtime folder taken only when it is the user's own.
#include "app/instance_lock.h"
#include "platform/user_data_folder.h"

#include "support/lock_holder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

namespace
{
using Outcome = InstanceLock::Outcome;

class InstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (runtime.createDirectory());
        ASSERT_EQ (::chmod (runtime.getFullPathName().toRawUTF8(), 0700), 0);
    }

    juce::File dataLock (int n = 0) const
    {
        const auto stem = "instance-" + juce::File::createLegalFileName (juce::SystemStats::getComputerName());
        return data.getChildFile (stem + (n == 0 ? juce::String() : "-" + juce::String (n)) + ".lock");
    }

    nelvaro::test::TempFolder folder;
    const juce::File runtime = folder.file ("runtime");
    const juce::File data = folder.file ("data/Corvane/Nelvaro");
    const juce::File runtimeLock = runtime.getChildFile ("nelvaro-instance.lock");
};

// Makes the file as another account would (only root can).
void makeForeignFile (const juce::File& file)
{
    ASSERT_TRUE (file.create());
    ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);
}
} // namespace

TEST_F (InstanceLockTest, AnotherInstanceIsMetThroughEitherFolder)
{
    auto first = std::make_unique<InstanceLock> (runtime, data);
    ASSERT_EQ (first->acquire(), Outcome::acquired);
    EXPECT_EQ (first->getLockedFiles(), (juce::Array<juce::File> { runtimeLock, dataLock() }));

    // Later starts, with both folders or with one of them in their environment.
    for (const auto& [r, d] : { std::pair { runtime, data }, { juce::File(), data }, { runtime, juce::File() } })
    {
        InstanceLock second (r, d);
        EXPECT_EQ (second.acquire(), Outcome::anotherInstanceRuns);
        EXPECT_TRUE (second.getLockedFiles().isEmpty());
    }

    first.reset();

    // An instance in another process.
    nelvaro::test::LockHolder other (runtimeLock);
    ASSERT_TRUE (other.holds());
    InstanceLock third (runtime, data);
    EXPECT_EQ (third.acquire(), Outcome::anotherInstanceRuns);
    EXPECT_TRUE (third.getLockedFiles().isEmpty()) << "a start that gives way holds nothing";
    other.release();
    EXPECT_EQ (third.acquire(), Outcome::acquired);
}

// A start with sudo that kept the user's environment leaves lock files of
// another account in the user's folders. They must neither let a second
// instance in nor keep the first one out.
TEST_F (InstanceLockTest, LockFilesOfAnotherAccountArePassedOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making another account's files needs root";

    ASSERT_TRUE (data.createDirectory());
    makeForeignFile (runtimeLock);
    makeForeignFile (dataLock());

    auto first = std::make_unique<InstanceLock> (runtime, data);
    ASSERT_EQ (first->acquire(), Outcome::acquired);
    EXPECT_EQ (first->getLockedFiles(),
               (juce::Array<juce::File> { runtime.getChildFile ("nelvaro-instance-1.lock"), dataLock (1) }));

    InstanceLock second (runtime, data);
    EXPECT_EQ (second.acquire(), Outcome::anotherInstanceRuns);

    // The other account's files go while the first instance runs: a later
    // start takes the first names again and still meets it.
    ASSERT_TRUE (runtimeLock.deleteFile());
    ASSERT_TRUE (dataLock().deleteFile());
    InstanceLock third (runtime, data);
    EXPECT_EQ (third.acquire(), Outcome::anotherInstanceRuns);

    first.reset();
    InstanceLock fourth (runtime, data);
    EXPECT_EQ (fourth.acquire(), Outcome::acquired);
}

TEST_F (InstanceLockTest, NoUsableFolderIsReportedAsUnknown)
{
    ASSERT_TRUE (folder.file ("a file").create());
    InstanceLock lock (juce::File(), folder.file ("a file/data"));
    EXPECT_EQ (lock.acquire(), Outcome::unavailable);
    EXPECT_TRUE (lock.getLockedFiles().isEmpty());
}

TEST (UserRuntimeFolder, IsXdgRuntimeDirWhenItIsTheUsersOwnPrivateFolder)
{
    nelvaro::test::TempFolder folder;
    const auto privateFolder = folder.file ("private");
    const auto openFolder = folder.file ("open");
    const auto aFile = folder.file ("a file");
    ASSERT_TRUE (privateFolder.createDirectory());
    ASSERT_TRUE (openFolder.createDirectory());
    ASSERT_TRUE (aFile.create());
    ::chmod (privateFolder.getFullPathName().toRawUTF8(), 0700);
    ::chmod (openFolder.getFullPathName().toRawUTF8(), 0777);

    struct Case
    {
        std::optional<std::string> value;
        juce::File expected;
    };

    const Case cases[] = {
        { privateFolder.getFullPathName().toStdString(), privateFolder },
        { std::nullopt, {} },
        { "", {} },
        { "relative/runtime", {} },
        { openFolder.getFullPathName().toStdString(), {} },
        { aFile.getFullPathName().toStdString(), {} },
        { folder.path ("missing"), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value.value_or ("(unset)"));
        const nelvaro::test::ScopedEnvironment environment ("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ (userRuntimeFolder(), c.expected);
    }

    if (::geteuid() == 0)
    {
        // Another account's folder.
        ASSERT_EQ (::chown (privateFolder.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        const nelvaro::test::ScopedEnvironment environment ("XDG_RUNTIME_DIR",
                                                            privateFolder.getFullPathName().toStdString());
        EXPECT_EQ (userRuntimeFolder(), juce::File());
    }
}
