#pragma once

#include "platform/file_lock.h"
#include "platform/temp_folder.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

/** The temporary folder that holds the working copy of one opened file:
    "nelvaro_" followed by the decimal milliseconds since 1970-01-01 00:00 UTC,
    directly inside the system temp folder.

    Working copies are large (about 10 MB per stereo minute), so a folder is
    deleted as soon as nothing uses it any more: when the holder is given the
    next file's folder, when it is cleared, and when it is destroyed. Folders
    left behind by a run that crashed are removed at the next start
    (removeStaleWorkingFolders).

    Only what the application made goes, never a folder or file of the
    user's that has such a name or lies in such a folder. The holder makes
    the folder itself (for this user only), then its lock file
    ("in-use.lock"), which records what the application made there: the
    folder's identity on disk, then the name and identity of every file made
    in it (makeFile), each before anything is written to it. A removal
    deletes the recorded files that are still the very files recorded, the
    lock file, and the folder when that leaves it empty: whatever else is in
    it (a file saved there, one that replaced a recorded one) stays, and the
    folder with it. A folder whose lock file records nothing, or something
    else, is left alone, with one exception: the folders of earlier runs,
    whose lock file is empty, go when they are certainly such a folder (see
    removeStaleWorkingFolders).

    While it holds a folder, the holder keeps its lock file locked, so that
    no other process removes the folder of a running instance: the lock ends
    with the process, however it ends.

    Used on the message thread. */
class WorkingFolder
{
public:
    static constexpr const char* namePrefix = "nelvaro_";
    static constexpr const char* lockFileName = "in-use.lock";

    WorkingFolder() = default;
    ~WorkingFolder();

    WorkingFolder (const WorkingFolder&) = delete;
    WorkingFolder& operator= (const WorkingFolder&) = delete;

    /** Makes a fresh folder for the next file in tempFolder, named after
        millis (one millisecond later while that name is taken by any entry,
        also by a folder that another process is making at this moment),
        locks and records it, deletes the folder held so far and holds the
        new one. Returns the new folder; it may not exist when the temp folder
        cannot be written to. */
    juce::File createNext (const juce::File& tempFolder, juce::int64 millis);

    /** Creates the empty file, which must not exist yet, directly inside the
        held folder and records it as the application's: it goes with the
        folder. Returns false (and records nothing) when no folder is held,
        the file does not lie directly inside it or cannot be created. */
    bool makeFile (const juce::File& file);

    /** Deletes what the application made in the folder held so far, and the
        folder when nothing else is left in it, and holds none. */
    void clear();

    /** The folder held, or an empty juce::File. */
    const juce::File& getFolder() const { return folder; }

    /** True for "nelvaro_" followed by one or more decimal digits. */
    static bool isWorkingFolderName (const juce::String& name);

    /** Removes what the application left in the working folders of this user
        directly inside tempFolder that no process holds (whose lock file it
        can lock) and returns how many folders went. A folder that a running
        instance holds stays. The lock file is never made here: a folder
        without one is not the application's, or not certainly.

        A folder of an earlier run, whose lock file is empty, goes only when
        it holds that lock file, made within a minute of the time that the
        folder's name gives, and at most one other entry: a working copy (a
        regular ".wav" file, empty or starting as a WAV file does, not older
        than the lock file). Each of them is this user's, with no other name
        (hard link). Anything else leaves the folder as it is. */
    static int removeStaleWorkingFolders (const juce::File& tempFolder);

    /** What a lock file records. */
    struct Record
    {
        struct MadeFile
        {
            std::string name; // as the file system has it (UTF-8)
            FileIdentity identity;
        };

        FileIdentity folder;
        std::vector<MadeFile> files;

        /** The text of the lock file; parse gives it back. */
        std::string text() const;
        static std::optional<Record> parse (const std::string& text);
    };

private:
    juce::File folder;
    std::optional<Record> record; // of the held folder, when this holder made it
    FileLock lock;                // on the held folder's lock file
};
