#pragma once

#include "platform/file_lock.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/** Keeps one instance of the application per user and machine, with a
    FileLock in each of two folders of the user's own: the runtime folder
    ($XDG_RUNTIME_DIR, "nelvaro-instance.lock") and the application's data
    folder ("instance-<host name>.lock"), each where it can be had. A start
    whose environment lacks the runtime folder still meets a running instance
    through the data folder.

    A lock file that another account made there (a start with sudo that kept
    the user's environment) is passed over, never taken for a free lock: the
    next name in the same folder ("...-1.lock", "...-2.lock", ...) is
    tried, so every start of the user's meets on the same file. Names after
    the one taken are locked too where such a file exists, so that an
    instance that had to pass over a file that has gone since is still met.
    The framework's own lock is no help here: it lies in a folder that every
    user shares, and it takes a lock file that it cannot open for a free one.

    Made and used on the message thread; the locks last as long as the
    object. */
class InstanceLock
{
public:
    enum class Outcome
    {
        acquired,            // this is the only instance
        anotherInstanceRuns, // an instance of this user holds one of the locks
        unavailable          // no lock could be taken anywhere: nothing is known
    };

    /** runtimeFolder and dataFolder may be empty (not available). */
    InstanceLock (const juce::File& runtimeFolder, const juce::File& dataFolder);

    /** Takes every lock that it can; creates dataFolder when missing. */
    Outcome acquire();

    /** The lock files this object holds. */
    juce::Array<juce::File> getLockedFiles() const;

private:
    struct Place
    {
        juce::File folder;
        juce::String stem; // of the lock file's name
    };

    std::vector<Place> places;
    std::vector<std::pair<juce::File, std::unique_ptr<FileLock>>> locks;
};
