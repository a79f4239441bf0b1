#include "app/working_folder.h"

#include "platform/temp_folder.h"

WorkingFolder::~WorkingFolder()
{
    clear();
}

juce::File WorkingFolder::createNext (const juce::File& tempFolder, juce::int64 millis)
{
    juce::File next;
    FileLock nextLock;

    // Two files opened within one millisecond must not share (and later
    // delete) one folder, nor may two processes: a name whose folder exists
    // is passed over, and so is one whose lock another process took first
    // or whose folder another process's clean-up removed before it was
    // locked. A temp folder that cannot be written to leaves the folder
    // missing; a folder whose lock file cannot be made stays unlocked.
    for (;; ++millis)
    {
        next = tempFolder.getChildFile (namePrefix + juce::String (millis));

        if (next.exists() || next == folder)
            continue;

        if (next.createDirectory().failed())
            break;

        const auto outcome = nextLock.tryLock (next.getChildFile (lockFileName));

        if (outcome == FileLock::Outcome::locked || (outcome == FileLock::Outcome::unavailable && next.isDirectory()))
            break;
    }

    clear();
    folder = next;
    lock = std::move (nextLock);
    return folder;
}

void WorkingFolder::clear()
{
    // Removed while still locked: to any other process it is in use until it
    // is gone.
    if (folder != juce::File())
        remove (folder);

    lock.unlock();
    folder = juce::File();
}

bool WorkingFolder::isWorkingFolderName (const juce::String& name)
{
    const auto digits = name.fromFirstOccurrenceOf (namePrefix, false, false);
    return name.startsWith (namePrefix) && digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

void WorkingFolder::remove (const juce::File& workingFolder)
{
    if (isWorkingFolderName (workingFolder.getFileName()) && isFolderOwnedByCurrentUser (workingFolder))
        workingFolder.deleteRecursively (false);
}

int WorkingFolder::removeStaleWorkingFolders (const juce::File& tempFolder)
{
    int removed = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (tempFolder, false, juce::String (namePrefix) + "*",
                                                            juce::File::findDirectories))
    {
        const auto candidate = entry.getFile();

        if (! isWorkingFolderName (candidate.getFileName()) || ! isFolderOwnedByCurrentUser (candidate))
            continue;

        // Only a folder whose lock this process can take is stale: a running
        // instance holds its own. A folder left by a run that ended gets its
        // lock file now, and is removed while that lock is held.
        FileLock staleLock;

        if (staleLock.tryLock (candidate.getChildFile (lockFileName)) != FileLock::Outcome::locked)
            continue;

        remove (candidate);
        removed += candidate.exists() ? 0 : 1;
    }

    return removed;
}
