#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

// What the application needs of the system for its temporary working folders.

/** The system temp folder: the folder named by the TMPDIR environment
    variable when that is an absolute path of an existing folder, otherwise
    /tmp. */
juce::File systemTempFolder();

/** The current time in whole milliseconds since 1970-01-01 00:00 UTC. */
juce::int64 millisecondsSinceEpoch();

/** What the system knows a file or folder by, whatever its path: its device
    and its inode number. */
struct FileIdentity
{
    juce::uint64 device = 0;
    juce::uint64 inode = 0;

    bool operator== (const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!= (const FileIdentity& other) const { return ! operator== (other); }
};

/** What the system tells of the entry at a path, a symbolic link being
    itself, never what it points to. */
struct EntryStatus
{
    enum class Kind
    {
        regularFile,
        folder,
        symbolicLink,
        other
    };

    Kind kind = Kind::other;
    FileIdentity identity;
    bool ownedByCurrentUser = false;
    juce::uint64 links = 0; // names the entry has (hard links)
    juce::int64 size = 0;
    juce::int64 modifiedMillis = 0; // since 1970-01-01 00:00 UTC
};

/** The status of the entry at the path; nothing when there is none or it
    cannot be looked up. */
std::optional<EntryStatus> entryStatus (const juce::File& path);

/** Makes a new folder, readable and writable by this user only.
    exists: there is an entry of that name already (of any kind). */
enum class NewFolderOutcome
{
    made,
    exists,
    failed
};

NewFolderOutcome createNewPrivateFolder (const juce::File& folder);

/** Creates a new, empty regular file, readable and writable by this user
    only; false when the path names an entry already (also a symbolic link)
    or the file cannot be created. */
bool createNewEmptyFile (const juce::File& file);

/** Deletes the entry at the path when it is still the regular file of that
    identity: a symbolic link or a file that took its place stays. */
bool removeFileWithIdentity (const juce::File& file, const FileIdentity& identity);

/** Removes the folder at the path when it is still the one of that identity,
    a real folder (no link), and empty. */
bool removeEmptyFolderWithIdentity (const juce::File& folder, const FileIdentity& identity);

/** The names in a folder as the system has them (bytes, not necessarily
    UTF-8), "." and ".." left out; nothing when the folder cannot be read. */
std::optional<std::vector<std::string>> folderEntryNames (const juce::File& folder);

/** Up to count bytes from the start of the regular file at the path (not
    through a symbolic link); fewer when the file is shorter or unreadable. */
std::string leadingBytes (const juce::File& file, size_t count);
