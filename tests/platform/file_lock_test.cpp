// The exclusive file lock behind the single-instance check and the working
// folders: one holder at a time, within this process and across processes,
// and never a file that is not this user's own.
#include "platform/file_lock.h"

#include "support/lock_holder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Outcome = FileLock::Outcome;

unsigned int permissionsOf (const juce::File& file)
{
    struct stat info
    {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 0777u) : 01000u;
}
} // namespace

TEST (FileLock, OneHolderAtATimeEvenInOneProcess)
{
    nelvaro::test::TempFolder folder;
    const auto file = folder.file ("a.lock");

    FileLock first;
    EXPECT_EQ (first.tryLock (file), Outcome::locked);
    EXPECT_TRUE (first.isLocked());
    EXPECT_EQ (permissionsOf (file), 0600u);
    EXPECT_EQ (first.tryLock (file), Outcome::locked) << "a holder asking again";

    FileLock second;
    EXPECT_EQ (second.tryLock (file), Outcome::heldElsewhere);
    EXPECT_FALSE (second.isLocked());

    // The lock moves with the object, and ends with it.
    {
        FileLock moved (std::move (first));
        EXPECT_FALSE (first.isLocked());
        EXPECT_TRUE (moved.isLocked());
        EXPECT_EQ (second.tryLock (file), Outcome::heldElsewhere);
    }

    EXPECT_EQ (second.tryLock (file), Outcome::locked);
    second.unlock();
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (first.tryLock (file, false), Outcome::locked);
}

TEST (FileLock, AnotherProcessHoldsItUntilItEnds)
{
    nelvaro::test::TempFolder folder;
    const auto file = folder.file ("b.lock");

    nelvaro::test::LockHolder other (file);
    ASSERT_TRUE (other.holds());

    FileLock mine;
    EXPECT_EQ (mine.tryLock (file), Outcome::heldElsewhere);

    other.release();
    EXPECT_EQ (mine.tryLock (file), Outcome::locked);
}

TEST (FileLock, TakesOnlyARegularFileOfThisUser)
{
    nelvaro::test::TempFolder folder;
    const auto real = folder.file ("real.lock");
    ASSERT_TRUE (real.create());
    ASSERT_TRUE (real.createSymbolicLink (folder.file ("link.lock"), false));
    ASSERT_TRUE (folder.file ("folder.lock").createDirectory());
    ASSERT_TRUE (folder.file ("a file").create());

    struct Case
    {
        const char* name;
        juce::File file;
        bool create;
    };

    const Case cases[] = {
        { "symbolic link to a lock file", folder.file ("link.lock"), true },
        { "folder", folder.file ("folder.lock"), true },
        { "missing, not to be created", folder.file ("missing.lock"), false },
        { "in a folder that is a file", folder.file ("a file/c.lock"), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FileLock lock;
        EXPECT_EQ (lock.tryLock (c.file, c.create), Outcome::unavailable);
        EXPECT_FALSE (lock.isLocked());
    }

    EXPECT_FALSE (folder.file ("missing.lock").exists());

    // A lock file that another account made (for instance a start with sudo)
    // is no lock of this user's, even where this user could open it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making another account's file needs root";

    const auto foreign = folder.file ("foreign.lock");
    ASSERT_TRUE (foreign.create());
    ASSERT_EQ (::chown (foreign.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    FileLock lock;
    EXPECT_EQ (lock.tryLock (foreign), Outcome::unavailable);
}

// The working folders' lock files hold a record: it is written and read
// through the lock held, and the file goes only while it is the file locked.
TEST (FileLock, ReadsAppendsAndRemovesOnlyTheFileItLocked)
{
    nelvaro::test::TempFolder folder;
    const auto file = folder.file ("c.lock");

    FileLock lock;
    EXPECT_FALSE (lock.readContent (100).has_value()) << "no lock held";
    EXPECT_FALSE (lock.append ("x"));
    EXPECT_FALSE (lock.removeFile());

    ASSERT_EQ (lock.tryLock (file), Outcome::locked);
    EXPECT_EQ (lock.readContent (100), std::string());
    EXPECT_TRUE (lock.append ("first\n"));
    EXPECT_TRUE (lock.append (std::string ("\0second\n", 8)));
    EXPECT_EQ (lock.readContent (100), std::string ("first\n\0second\n", 14));
    EXPECT_EQ (lock.readContent (14), std::string ("first\n\0second\n", 14));
    EXPECT_FALSE (lock.readContent (13).has_value()) << "longer than allowed";

    // Another file in its place: neither goes, and what is read is still the
    // locked file's.
    const auto moved = folder.file ("moved.lock");
    ASSERT_TRUE (file.moveFileTo (moved));
    ASSERT_TRUE (file.replaceWithText ("someone else's"));
    EXPECT_FALSE (lock.removeFile());
    EXPECT_EQ (file.loadFileAsString(), "someone else's");
    EXPECT_EQ (lock.readContent (100), std::string ("first\n\0second\n", 14));

    ASSERT_TRUE (file.deleteFile());
    ASSERT_TRUE (moved.moveFileTo (file));
    EXPECT_TRUE (lock.removeFile());
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (lock.isLocked()) << "the lock lasts until unlock";
}
