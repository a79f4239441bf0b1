#pragma once

#include <juce_core/juce_core.h>

/** An exclusive lock on a file, held from a successful tryLock until unlock
    or the object's end: one running instance per user, and the working
    folders a running instance uses. The lock (flock) belongs to the opened
    file, so it ends with the process however the process ends, and two
    FileLocks of one process on one file exclude each other as two processes
    do. The descriptor is closed on exec: programs that the application
    starts never keep a lock alive.

    Any thread may use a FileLock; one object is used by one thread at a
    time. */
class FileLock
{
public:
    enum class Outcome
    {
        locked,        // this object holds the lock now
        heldElsewhere, // another process (or another FileLock) holds it
        unavailable    // the file cannot be opened, or is not a regular file of this user's
    };

    FileLock() = default;
    ~FileLock();

    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    /** The lock moves with the object, without a moment unlocked. */
    FileLock (FileLock&& other) noexcept;
    FileLock& operator= (FileLock&& other) noexcept;

    /** Opens the file, creating it (mode 0600) when missing and create is
        true, and locks it without waiting. Only a regular file that belongs
        to this user is used, never one reached through a symbolic link, and
        only while the path still names the file that was locked (not one
        deleted or replaced meanwhile). A missing file that is not to be
        created is unavailable. Does nothing but report locked when this
        object already holds a lock. */
    Outcome tryLock (const juce::File& file, bool create = true);

    bool isLocked() const { return descriptor >= 0; }

    /** Releases the lock (the file stays). */
    void unlock();

private:
    int descriptor = -1;
};
