#include "app/working_folder.h"
#include "platform/temp_folder.h"

#include "support/lock_holder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{
using Files = std::map<std::string, std::string>;

// The entries below a folder, links not followed: each one's path from the
// folder with its bytes, "<folder>" or "-> " and a link's text.
Files snapshot (const juce::File& folder)
{
    Files files;

    for (const auto& f :
         folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
    {
        const auto path = f.getRelativePathFrom (folder).toStdString();

        if (f.isSymbolicLink())
            files[path] = "-> " + f.getLinkedTarget().getFullPathName().toStdString();
        else if (f.isDirectory())
            files[path] = "<folder>";
        else
            files[path] = f.loadFileAsString().toStdString();
    }

    return files;
}

unsigned int permissionsOf (const juce::File& file)
{
    struct stat info
    {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 0777u) : 01000u;
}

// Writes the bytes into the file in place (the framework's replaceWithText
// and replaceWithData put another file in its place, or delete it for no
// bytes); creates it when missing.
bool writeInPlace (const juce::File& file, const std::string& bytes)
{
    juce::FileOutputStream out (file);
    return out.openedOk() && out.setPosition (0) && out.truncate().wasOk() && out.write (bytes.data(), bytes.size())
           && (out.flush(), out.getStatus().wasOk());
}

void setModified (const juce::File& file, juce::int64 millis)
{
    ASSERT_TRUE (file.setLastModificationTime (juce::Time (millis))) << file.getFullPathName();
}

// What a run of the application leaves when it ends without its clean-up (a
// crash, SIGKILL): a process of its own makes the working folder named after
// millis and the files in it with their contents, and ends at once. Returns
// the folder.
juce::File leftByACrashedRun (const juce::File& temp, juce::int64 millis, const Files& contents)
{
    const auto expected = temp.getChildFile (WorkingFolder::namePrefix + juce::String (millis));
    const pid_t child = ::fork();

    if (child == 0)
    {
        auto* holder = new WorkingFolder(); // never destroyed: the process ends without clean-up
        bool ok = holder->createNext (temp, millis) == expected;

        for (const auto& [name, bytes] : contents)
        {
            const auto file = expected.getChildFile (name);
            ok = ok && holder->makeFile (file) && writeInPlace (file, bytes);
        }

        ::_exit (ok ? 0 : 1);
    }

    int status = 0;
    EXPECT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the crashed run did not make its folder";
    return expected;
}

// A WAV file's first bytes, as the application's working copies start.
const std::string wavStart = std::string ("RIFF\x24\x00\x00\x00WAVEfmt ", 16);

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
        EXPECT_EQ (permissionsOf (first), 0700u);
        ASSERT_TRUE (holder.makeFile (first.getChildFile ("song.wav")));
        EXPECT_EQ (permissionsOf (first.getChildFile ("song.wav")), 0600u);
        ASSERT_TRUE (writeInPlace (first.getChildFile ("song.wav"), "audio"));

        // The next file in the same millisecond gets the next free name.
        second = holder.createNext (temp, 1234567890123LL);
        EXPECT_EQ (second, temp.getChildFile ("nelvaro_1234567890124"));
        EXPECT_TRUE (second.isDirectory());
        EXPECT_FALSE (first.exists());
        EXPECT_EQ (holder.getFolder(), second);

        holder.clear();
        EXPECT_FALSE (second.exists());
        EXPECT_EQ (holder.getFolder(), juce::File());

        // A name that any entry has is passed over: a file, or a link to no
        // folder.
        ASSERT_TRUE (temp.getChildFile ("nelvaro_5").replaceWithText ("someone's"));
        ASSERT_TRUE (temp.getChildFile ("missing").createSymbolicLink (temp.getChildFile ("nelvaro_6"), false));
        third = holder.createNext (temp, 5);
        EXPECT_EQ (third, temp.getChildFile ("nelvaro_7"));
        ASSERT_TRUE (holder.makeFile (third.getChildFile ("take.wav")));
        ASSERT_TRUE (writeInPlace (third.getChildFile ("take.wav"), "audio"));
    }

    // The holder's end (the application's exit) removes the last folder too.
    EXPECT_FALSE (third.exists());
    EXPECT_EQ (temp.getChildFile ("nelvaro_5").loadFileAsString(), "someone's");
    EXPECT_TRUE (temp.getChildFile ("nelvaro_6").isSymbolicLink());
    EXPECT_FALSE (temp.getChildFile ("missing").exists());
}

// The next file, "Open new file" and the exit remove what the application
// made in its folder, and nothing else: what anything else put there stays,
// and with it the folder.
TEST_F (WorkingFolderTest, OnlyWhatTheApplicationMadeGoesWithItsFolder)
{
    const auto outside = temp.getChildFile ("outside.wav");
    ASSERT_TRUE (outside.replaceWithText ("the user's take"));

    struct Case
    {
        const char* name;
        std::function<void (const juce::File& folder)> meanwhile;
        Files left; // in the folder afterwards; none: the folder is gone
    };

    const std::vector<Case> cases = {
        { "nothing else", [] (const juce::File&) {}, {} },
        { "a file saved into it",
          [] (const juce::File& f) { ASSERT_TRUE (f.getChildFile ("mine.wav").replaceWithText ("mine")); },
          { { "mine.wav", "mine" } } },
        { "a folder made in it",
          [] (const juce::File& f) { ASSERT_TRUE (f.getChildFile ("sub").createDirectory()); },
          { { "sub", "<folder>" } } },
        { "the working copy replaced by another file",
          [] (const juce::File& f) {
              const auto other = f.getParentDirectory().getChildFile ("other.wav");
              ASSERT_TRUE (other.replaceWithText ("replaced"));
              ASSERT_TRUE (other.moveFileTo (f.getChildFile ("song.wav")));
          },
          { { "song.wav", "replaced" } } },
        { "the working copy replaced by a link",
          [&] (const juce::File& f) {
              ASSERT_TRUE (f.getChildFile ("song.wav").deleteFile());
              ASSERT_TRUE (outside.createSymbolicLink (f.getChildFile ("song.wav"), false));
          },
          { { "song.wav", "-> " + outside.getFullPathName().toStdString() } } },
    };

    enum class End
    {
        nextFile,
        clear,
        exit
    };

    juce::int64 millis = 1000;

    for (const auto& c : cases)
    {
        for (const auto end : { End::nextFile, End::clear, End::exit })
        {
            SCOPED_TRACE (juce::String (c.name) + ", end " + juce::String ((int) end));
            juce::File folder;
            {
                WorkingFolder holder;
                folder = holder.createNext (temp, millis);
                millis += 10;
                ASSERT_TRUE (holder.makeFile (folder.getChildFile ("song.wav")));
                ASSERT_TRUE (writeInPlace (folder.getChildFile ("song.wav"), "working copy"));
                c.meanwhile (folder);

                if (end == End::nextFile)
                    holder.createNext (temp, millis);
                else if (end == End::clear)
                    holder.clear();
            }

            if (c.left.empty())
                EXPECT_FALSE (folder.exists());
            else
                EXPECT_EQ (snapshot (folder), c.left);

            EXPECT_EQ (outside.loadFileAsString(), "the user's take");
        }
    }
}

TEST_F (WorkingFolderTest, FilesAreMadeOnlyOnceAndOnlyDirectlyInTheHeldFolder)
{
    WorkingFolder holder;
    EXPECT_FALSE (holder.makeFile (temp.getChildFile ("loose.wav"))) << "no folder held";

    const auto folder = holder.createNext (temp, 42);
    ASSERT_TRUE (holder.makeFile (folder.getChildFile ("take.wav")));
    EXPECT_FALSE (holder.makeFile (folder.getChildFile ("take.wav"))) << "exists already";
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    EXPECT_FALSE (holder.makeFile (folder.getChildFile ("sub/inner.wav")));
    EXPECT_FALSE (holder.makeFile (temp.getChildFile ("beside.wav")));
    EXPECT_FALSE (temp.getChildFile ("beside.wav").exists());
    EXPECT_FALSE (folder.getChildFile ("sub/inner.wav").exists());

    // Names with any byte a file system takes, a line break too.
    const juce::String odd = juce::String::fromUTF8 ("caf\xc3\xa9\nline \xe2\x80\x94 take.wav");
    ASSERT_TRUE (holder.makeFile (folder.getChildFile (odd)));
    ASSERT_TRUE (folder.getChildFile ("sub").deleteRecursively());
    holder.clear();
    EXPECT_FALSE (folder.exists());
}

TEST_F (WorkingFolderTest, TheLockFileRecordsWhatWasMadeAndOnlyAWholeRecordIsOne)
{
    WorkingFolder::Record record;
    record.folder = { 2049, 1234567 };
    record.files.push_back ({ "take.wav", { 2049, 99 } });
    record.files.push_back ({ "caf\xc3\xa9\n2.wav", { 18446744073709551615ULL, 1 } });

    const auto text = record.text();
    const auto parsed = WorkingFolder::Record::parse (text);
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->folder, record.folder);
    ASSERT_EQ (parsed->files.size(), 2u);
    EXPECT_EQ (parsed->files[1].name, "caf\xc3\xa9\n2.wav");
    EXPECT_EQ (parsed->files[1].identity, record.files[1].identity);

    const std::string heading = "Nelvaro working folder\n";
    const std::vector<std::string> refused = {
        "",
        "\n",
        heading,
        heading + "folder 1 2",                            // cut short
        text.substr (0, text.size() - 1),                  // the last line cut short
        "nelvaro working folder\nfolder 1 2\n",            // another heading
        heading + "folder 1\n",                            // a number missing
        heading + "folder 1 2 3\n",                        // one too many
        heading + "folder -1 2\n",                         // not a count
        heading + "folder 1 18446744073709551616\n",       // beyond 64 bits
        heading + "folder 1 2\nfile 1 2\n",                // no name
        heading + "folder 1 2\nfile 1 2 \n",               // an empty name
        heading + "folder 1 2\nfile 1 2 746\n",            // odd hex digits
        heading + "folder 1 2\nfile 1 2 74x5\n",           // not hex
        heading + "folder 1 2\nfile 1 2 7465\nrm -rf /\n", // something else
        heading + "folder 1 2\n\n",                        // an empty line
        std::string ("Nelvaro working folder\0\nfolder 1 2\n", 35),
    };

    for (const auto& r : refused)
    {
        SCOPED_TRACE (r);
        EXPECT_FALSE (WorkingFolder::Record::parse (r).has_value());
    }
}

// A run that crashed left its folder locked by nobody: the next start
// removes what the run recorded that is still what it made, and nothing
// else of the user's, whatever has a working folder's name.
TEST_F (WorkingFolderTest, StaleFoldersLoseOnlyWhatACrashedRunMade)
{
    const auto outside = temp.getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (outside.getChildFile ("precious.wav").replaceWithText ("keep me"));

    const Files made { { "take.wav", wavStart + "audio" }, { "second.wav", "" } };

    // Left by crashed runs, then changed by the user or not.
    const auto untouched = leftByACrashedRun (temp, 100, made);
    const auto savedInto = leftByACrashedRun (temp, 200, made);
    ASSERT_TRUE (savedInto.getChildFile ("mix.wav").replaceWithText ("the user's mix"));
    const auto replaced = leftByACrashedRun (temp, 300, made);
    ASSERT_TRUE (outside.getChildFile ("precious.wav").copyFileTo (outside.getChildFile ("copy.wav")));
    ASSERT_TRUE (outside.getChildFile ("copy.wav").moveFileTo (replaced.getChildFile ("take.wav")));
    const auto linked = leftByACrashedRun (temp, 400, made);
    ASSERT_TRUE (linked.getChildFile ("take.wav").deleteFile());
    ASSERT_TRUE (outside.getChildFile ("precious.wav").createSymbolicLink (linked.getChildFile ("take.wav"), false));
    const auto inner = leftByACrashedRun (temp, 500, made);
    ASSERT_TRUE (inner.getChildFile ("inner").createDirectory());

    // A copy of a crashed run's folder is not the folder the run made.
    const auto copied = temp.getChildFile ("nelvaro_600");
    ASSERT_TRUE (leftByACrashedRun (temp, 601, made).copyDirectoryTo (copied));
    ASSERT_TRUE (temp.getChildFile ("nelvaro_601").deleteRecursively());

    // The user's own folders and files with such names.
    const auto users = temp.getChildFile ("nelvaro_2025");
    ASSERT_TRUE (users.getChildFile ("inner").createDirectory());
    ASSERT_TRUE (users.getChildFile ("song.wav").replaceWithText (wavStart + "the user's"));
    ASSERT_TRUE (users.getChildFile ("inner/x.wav").replaceWithText ("x"));
    const auto withLockName = temp.getChildFile ("nelvaro_1765000000000");
    ASSERT_TRUE (withLockName.createDirectory());
    ASSERT_TRUE (withLockName.getChildFile (WorkingFolder::lockFileName).replaceWithText ("my notes"));
    ASSERT_TRUE (withLockName.getChildFile ("take.wav").replaceWithText (wavStart));
    const auto withEmptyLockName = temp.getChildFile ("nelvaro_1");
    ASSERT_TRUE (withEmptyLockName.getChildFile (WorkingFolder::lockFileName).create());
    ASSERT_TRUE (withEmptyLockName.getChildFile ("take.wav").replaceWithText (wavStart));
    const auto withForgedRecord = temp.getChildFile ("nelvaro_3");
    ASSERT_TRUE (withForgedRecord.createDirectory());
    ASSERT_TRUE (withForgedRecord.getChildFile ("take.wav").replaceWithText (wavStart));
    {
        WorkingFolder::Record forged;
        forged.folder = { 1, 2 };
        forged.files.push_back ({ "take.wav", { 1, 3 } });
        ASSERT_TRUE (withForgedRecord.getChildFile (WorkingFolder::lockFileName).replaceWithText (forged.text()));
    }

    for (const char* name : { "nelvaro_", "nelvaro_12a", "nelvaro_smoke_1", "Nelvaro_123", "other_123" })
        ASSERT_TRUE (temp.getChildFile (name).createDirectory());

    ASSERT_TRUE (temp.getChildFile ("nelvaro_77").replaceWithText ("not a folder"));
    ASSERT_TRUE (outside.createSymbolicLink (temp.getChildFile ("nelvaro_88"), false));

    auto expected = snapshot (temp);
    const auto lockOf = [] (const juce::File& f) { return f.getChildFile (WorkingFolder::lockFileName); };

    for (const auto& f : { untouched, savedInto, replaced, linked, inner })
    {
        const auto prefix = f.getFileName().toStdString() + "/";
        expected.erase (prefix + WorkingFolder::lockFileName);
        expected.erase (prefix + "second.wav");
    }

    expected.erase (untouched.getFileName().toStdString());
    expected.erase (untouched.getFileName().toStdString() + "/take.wav");
    expected.erase (savedInto.getFileName().toStdString() + "/take.wav");
    expected.erase (inner.getFileName().toStdString() + "/take.wav");

    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 1);
    EXPECT_EQ (snapshot (temp), expected);
    EXPECT_FALSE (untouched.exists());
    EXPECT_EQ (savedInto.getChildFile ("mix.wav").loadFileAsString(), "the user's mix");
    EXPECT_EQ (replaced.getChildFile ("take.wav").loadFileAsString(), "keep me");
    EXPECT_FALSE (lockOf (users).exists()) << "the clean-up made a lock file in the user's folder";
    EXPECT_EQ (outside.getChildFile ("precious.wav").loadFileAsString(), "keep me");

    // A second start finds nothing more to remove.
    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 0);
    EXPECT_EQ (snapshot (temp), expected);
}

// The folders of earlier runs, whose lock file records nothing, go only when
// they are certainly such a folder: the lock file made when the name says,
// and at most one working copy beside it.
TEST_F (WorkingFolderTest, EarlierRunsFoldersGoOnlyWhenTheyAreCertainlyOne)
{
    const juce::int64 named = millisecondsSinceEpoch() - 3LL * 24 * 3600 * 1000;

    struct Case
    {
        const char* name;
        bool removed;
        Files files;                   // beside the empty lock file
        juce::int64 lockAfterName = 3; // when the lock file was made
        std::function<void (const juce::File&)> also = {};
    };

    // A second name for the entry, beside the folder.
    const auto hardLink = [] (const char* name) {
        return [name] (const juce::File& f) {
            const auto entry = f.getChildFile (name).getFullPathName();
            const auto link = f.getParentDirectory().getChildFile (juce::String (name) + ".link").getFullPathName();
            ASSERT_EQ (::link (entry.toRawUTF8(), link.toRawUTF8()), 0);
        };
    };

    const std::vector<Case> cases = {
        { "the lock file alone", true, {} },
        { "with a working copy", true, { { "take.wav", wavStart + "audio" } } },
        { "with an empty working copy (ended before it was written)", true, { { "take.wav", "" } } },
        { "an RF64 working copy", true, { { "long.wav", "RF64\xff\xff\xff\xffWAVEds64" } } },
        { "the lock file made 50 s after the name's time", true, {}, 50000 },
        { "the lock file made 2 minutes after", false, {}, 120000 },
        { "the lock file made 5 s before", false, {}, -5000 },
        { "two working copies", false, { { "a.wav", wavStart }, { "b.wav", wavStart } } },
        { "a file of another kind", false, { { "notes.txt", "" } } },
        { "a .wav that is no WAV file", false, { { "take.wav", "my own text" } } },
        { "a .wav shorter than a header", false, { { "take.wav", "RIFF" } } },
        { "a folder",
          false,
          {},
          3,
          [] (const juce::File& f) { ASSERT_TRUE (f.getChildFile ("x.wav").createDirectory()); } },
        { "a link",
          false,
          {},
          3,
          [] (const juce::File& f) {
              ASSERT_TRUE (f.getParentDirectory().createSymbolicLink (f.getChildFile ("x.wav"), false));
          } },
        { "a working copy with another name elsewhere", false, { { "take.wav", wavStart } }, 3, hardLink ("take.wav") },
        { "a lock file with another name elsewhere", false, {}, 3, hardLink (WorkingFolder::lockFileName) },
        { "a lock file that is not empty",
          false,
          {},
          3,
          [] (const juce::File& f) {
              ASSERT_TRUE (writeInPlace (f.getChildFile (WorkingFolder::lockFileName), "x"));
          } },
        { "a working copy older than the lock file",
          false,
          { { "take.wav", wavStart } },
          3,
          [named] (const juce::File& f) { setModified (f.getChildFile ("take.wav"), named - 10000); } },
    };

    juce::int64 millis = named;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        millis += 1000;
        const auto folder = temp.getChildFile (WorkingFolder::namePrefix + juce::String (millis));
        const auto lock = folder.getChildFile (WorkingFolder::lockFileName);
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (lock.create());

        for (const auto& [name, bytes] : c.files)
        {
            ASSERT_TRUE (writeInPlace (folder.getChildFile (name), bytes));
            setModified (folder.getChildFile (name), millis + c.lockAfterName + 200);
        }

        setModified (lock, millis + c.lockAfterName);

        if (c.also)
            c.also (folder);

        const auto before = snapshot (temp);
        EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), c.removed ? 1 : 0);

        if (c.removed)
        {
            EXPECT_FALSE (folder.exists());
        }
        else
        {
            EXPECT_EQ (snapshot (temp), before);
            ASSERT_TRUE (folder.deleteRecursively());
        }

        for (const auto& f : temp.findChildFiles (juce::File::findFiles, false, "*.link"))
            f.deleteFile();
    }
}

// Another instance's folders (this process's, or another process's) are in
// use: its lock is held, and the clean-up of a start passes them over.
TEST_F (WorkingFolderTest, FoldersThatARunningInstanceHoldsSurviveTheCleanUp)
{
    WorkingFolder mine;
    const auto held = mine.createNext (temp, 100);
    ASSERT_TRUE (mine.makeFile (held.getChildFile ("take.wav")));
    ASSERT_TRUE (writeInPlace (held.getChildFile ("take.wav"), "audio"));

    // Another process's folder, made as this process makes one, then held by
    // that process.
    const auto elsewhere = leftByACrashedRun (temp, 200, { { "song.wav", "audio" } });
    nelvaro::test::LockHolder otherProcess (elsewhere.getChildFile (WorkingFolder::lockFileName));
    ASSERT_TRUE (otherProcess.holds());

    // Left by a run that ended.
    const auto ended = leftByACrashedRun (temp, 400, { { "old.wav", "audio" } });

    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 1);
    EXPECT_EQ (held.getChildFile ("take.wav").loadFileAsString(), "audio");
    EXPECT_TRUE (elsewhere.getChildFile ("song.wav").existsAsFile());
    EXPECT_FALSE (ended.exists());

    // Once the other process has ended, its folder is stale too.
    otherProcess.release();
    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 1);
    EXPECT_FALSE (elsewhere.exists());
    EXPECT_TRUE (held.isDirectory());
}

// Another account's folder is never this user's, whatever it records (the
// tests run as root, which may make one).
TEST_F (WorkingFolderTest, AnotherAccountsFolderStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making another account's folder needs root";

    const auto foreign = leftByACrashedRun (temp, 700, { { "take.wav", wavStart } });
    const auto before = snapshot (temp);

    for (const auto& f : foreign.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        ASSERT_EQ (::lchown (f.getFullPathName().toRawUTF8(), 65534, 65534), 0);

    ASSERT_EQ (::lchown (foreign.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    EXPECT_EQ (WorkingFolder::removeStaleWorkingFolders (temp), 0);
    EXPECT_EQ (snapshot (temp), before);
}
