#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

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

    /** The locked file's content, read from the file that is locked (not from
        whatever its path names now); nothing when no lock is held, the file
        cannot be read or holds more than maxBytes. */
    std::optional<std::string> readContent (size_t maxBytes) const;

    /** Adds the text at the end of the locked file; false when no lock is
        held or not all of it was written. */
    bool append (const std::string& text);

    /** Deletes the locked file while the lock is held, when its path still
        names that file (never one that took its place); true when it went.
        The lock lasts until unlock. */
    bool removeFile();

    /** Releases the lock (the file stays). */
    void unlock();

private:
    int descriptor = -1;
    juce::File lockedFile; // the path that was locked
};
