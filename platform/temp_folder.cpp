/*
 * Thin POSIX wrappers for the temporary working folders. They find the temp folder, read an
 * entry's status without following links, make private folders and files that must not already
 * exist, list a folder and read a file's first bytes. The removal calls pair with entryStatus: a
 * caller keeps the device and inode from an EntryStatus and passes them back later. If the path
 * then names a different entry, that entry is left alone.
 */
#include "platform/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace
{
FileIdentity identityOf (const struct stat& info)
{
    return { (juce::uint64) info.st_dev, (juce::uint64) info.st_ino };
}
} // namespace

juce::File systemTempFolder()
{
    // A TMPDIR that is unset, relative, or names no existing folder falls back to /tmp.
    if (const char* value = std::getenv ("TMPDIR"))
    {
        const auto text = juce::String::fromUTF8 (value);

        if (juce::File::isAbsolutePath (text))
        {
            const juce::File folder (text);

            if (folder.isDirectory())
                return folder;
        }
    }

    return juce::File ("/tmp");
}

juce::int64 millisecondsSinceEpoch()
{
    timeval now {};
    ::gettimeofday (&now, nullptr);
    // Microseconds are truncated, so 1.999 seconds gives 1999.
    return (juce::int64) now.tv_sec * 1000 + (juce::int64) (now.tv_usec / 1000);
}

std::optional<EntryStatus> entryStatus (const juce::File& path)
{
    struct stat info
    {};

    // lstat reports a symbolic link itself, so a link never takes on the kind or identity of its
    // target.
    if (::lstat (path.getFullPathName().toRawUTF8(), &info) != 0)
        return std::nullopt;

    EntryStatus status;

    // Entries that are none of these three, such as sockets, devices or pipes, keep Kind::other.
    if (S_ISREG (info.st_mode))
        status.kind = EntryStatus::Kind::regularFile;
    else if (S_ISDIR (info.st_mode))
        status.kind = EntryStatus::Kind::folder;
    else if (S_ISLNK (info.st_mode))
        status.kind = EntryStatus::Kind::symbolicLink;

    status.identity = identityOf (info);
    status.ownedByCurrentUser = info.st_uid == ::geteuid();
    status.links = (juce::uint64) info.st_nlink;
    status.size = (juce::int64) info.st_size;
    // Nanoseconds are truncated to whole milliseconds, as in millisecondsSinceEpoch.
    status.modifiedMillis = (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) (info.st_mtim.tv_nsec / 1000000);
    return status;
}

NewFolderOutcome createNewPrivateFolder (const juce::File& folder)
{
    // mkdir fails with EEXIST for any existing entry, a dangling link included, so made means this
    // call created the folder. The umask can narrow the mode further.
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0)
        return NewFolderOutcome::made;

    return errno == EEXIST ? NewFolderOutcome::exists : NewFolderOutcome::failed;
}

bool createNewEmptyFile (const juce::File& file)
{
    // O_EXCL with O_CREAT fails on any existing name, including a final symbolic link, so true
    // means this call made the file.
    const int fd = ::open (file.getFullPathName().toRawUTF8(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);

    if (fd < 0)
        return false;

    ::close (fd);
    return true;
}

bool removeFileWithIdentity (const juce::File& file, const FileIdentity& identity)
{
    const auto status = entryStatus (file);

    // Only a regular file matches. A folder or link at that path returns false without any unlink
    // attempt.
    return status.has_value() && status->kind == EntryStatus::Kind::regularFile && status->identity == identity
           && ::unlink (file.getFullPathName().toRawUTF8()) == 0;
}

bool removeEmptyFolderWithIdentity (const juce::File& folder, const FileIdentity& identity)
{
    const auto status = entryStatus (folder);

    // rmdir takes only an empty folder, never a link to one.
    return status.has_value() && status->kind == EntryStatus::Kind::folder && status->identity == identity
           && ::rmdir (folder.getFullPathName().toRawUTF8()) == 0;
}

std::optional<std::vector<std::string>> folderEntryNames (const juce::File& folder)
{
    // O_NOFOLLOW refuses a link at the path, so the listing is of the folder that was actually
    // opened.
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    // On success the DIR takes over fd and closedir closes it; only on failure is fd closed here.
    DIR* dir = ::fdopendir (fd);

    if (dir == nullptr)
    {
        ::close (fd);
        return std::nullopt;
    }

    std::vector<std::string> names;
    // readdir returns null both at the end and on error. errno is cleared before each call, so a
    // nonzero value after the loop marks an incomplete listing.
    errno = 0;

    while (const auto* entry = ::readdir (dir))
    {
        const std::string name (entry->d_name);

        if (name != "." && name != "..")
            names.push_back (name);

        errno = 0;
    }

    const bool complete = errno == 0;
    ::closedir (dir);

    if (! complete)
        return std::nullopt;

    return names;
}

std::string leadingBytes (const juce::File& file, size_t count)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat check below then rejects
    // anything that is not a regular file.
    const int fd =
        ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (fd < 0)
        return {};

    struct stat info
    {};

    std::string bytes;

    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode))
    {
        bytes.resize (count);
        size_t got = 0;

        while (got < count)
        {
            const auto n = ::pread (fd, bytes.data() + got, count - got, (off_t) got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        // A read error or end of file stops early and the string is cut to what was read: a
        // 10-byte file asked for 64 bytes gives 10.
        bytes.resize (got);
    }

    ::close (fd);
    return bytes;
}
