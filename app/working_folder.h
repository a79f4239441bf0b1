#pragma once

#include "platform/file_lock.h"

#include <juce_core/juce_core.h>

/** The temporary folder that holds the working copy of one opened file:
    "nelvaro_" followed by the decimal milliseconds since 1970-01-01 00:00 UTC,
    directly inside the system temp folder.

    Working copies are large (about 10 MB per stereo minute), so a folder is
    deleted as soon as nothing uses it any more: when the holder is given the
    next file's folder, when it is cleared, and when it is destroyed. Folders
    left behind by a run that crashed are removed at the next start
    (removeStaleWorkingFolders).

    While it holds a folder, the holder keeps its lock file ("in-use.lock"
    inside it) locked, so that no other process removes the folder of a
    running instance: the lock ends with the process, however it ends. */
class WorkingFolder
{
public:
    static constexpr const char* namePrefix = "nelvaro_";
    static constexpr const char* lockFileName = "in-use.lock";

    WorkingFolder() = default;
    ~WorkingFolder();

    WorkingFolder (const WorkingFolder&) = delete;
    WorkingFolder& operator= (const WorkingFolder&) = delete;

    /** Creates a fresh folder for the next file in tempFolder, named after
        millis (one millisecond later while that name is taken, also by a
        folder that another process is making at this moment), locks it,
        deletes the folder held so far and holds the new one. Returns the new
        folder; it may not exist when the temp folder cannot be written to. */
    juce::File createNext (const juce::File& tempFolder, juce::int64 millis);

    /** Deletes the folder held so far and holds none. */
    void clear();

    /** The folder held, or an empty juce::File. */
    const juce::File& getFolder() const { return folder; }

    /** True for "nelvaro_" followed by one or more decimal digits. */
    static bool isWorkingFolderName (const juce::String& name);

    /** Deletes a working folder with its content when its name is a working
        folder's name and it is a real folder owned by this user; symbolic
        links inside it are removed, never followed. */
    static void remove (const juce::File& workingFolder);

    /** Removes every working folder of this user directly inside tempFolder
        that no process holds (whose lock file it can lock) and returns how
        many it removed. A folder that a running instance holds stays. */
    static int removeStaleWorkingFolders (const juce::File& tempFolder);

private:
    juce::File folder;
    FileLock lock; // on the held folder's lock file
};
