#include "platform/file_lock.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Whether the path names the very file that is open (it was not deleted or
// replaced after it was opened).
bool pathNamesOpenFile (const char* path, int descriptor)
{
    struct stat byPath
    {};
    struct stat open
    {};

    return ::lstat (path, &byPath) == 0 && ::fstat (descriptor, &open) == 0 && byPath.st_dev == open.st_dev
           && byPath.st_ino == open.st_ino;
}
} // namespace

FileLock::~FileLock()
{
    unlock();
}

FileLock::FileLock (FileLock&& other) noexcept
    : descriptor (other.descriptor),
      lockedFile (std::move (other.lockedFile))
{
    other.descriptor = -1;
    other.lockedFile = juce::File();
}

FileLock& FileLock::operator= (FileLock&& other) noexcept
{
    if (this != &other)
    {
        unlock();
        descriptor = other.descriptor;
        lockedFile = std::move (other.lockedFile);
        other.descriptor = -1;
        other.lockedFile = juce::File();
    }

    return *this;
}

FileLock::Outcome FileLock::tryLock (const juce::File& file, bool create)
{
    if (isLocked())
        return Outcome::locked;

    const auto path = file.getFullPathName();

    // The file may be deleted and made anew by another process between the
    // open and the lock: then the lock is on a file nobody else sees. Try
    // the file the path names now, a few times.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int fd =
            ::open (path.toRawUTF8(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0), 0600);

        if (fd < 0)
            return Outcome::unavailable;

        struct stat info
        {};

        // A lock file that another account made (for instance a start with
        // sudo) is no lock of this user's.
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::geteuid())
        {
            ::close (fd);
            return Outcome::unavailable;
        }

        int result = 0;

        do
            result = ::flock (fd, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);

        if (result != 0)
        {
            const int error = errno;
            ::close (fd);
            return error == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
        }

        if (pathNamesOpenFile (path.toRawUTF8(), fd))
        {
            descriptor = fd;
            lockedFile = file;
            return Outcome::locked;
        }

        ::close (fd);
    }

    return Outcome::unavailable;
}

std::optional<std::string> FileLock::readContent (size_t maxBytes) const
{
    struct stat info
    {};

    if (! isLocked() || ::fstat (descriptor, &info) != 0 || info.st_size < 0 || (std::uint64_t) info.st_size > maxBytes)
        return std::nullopt;

    // One byte more than the size: a file that grew meanwhile is refused too.
    std::string content ((size_t) info.st_size + 1, '\0');
    size_t got = 0;

    while (got < content.size())
    {
        const auto n = ::pread (descriptor, content.data() + got, content.size() - got, (off_t) got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
            return std::nullopt;

        if (n == 0)
            break;

        got += (size_t) n;
    }

    if (got > maxBytes)
        return std::nullopt;

    content.resize (got);
    return content;
}

bool FileLock::append (const std::string& text)
{
    if (! isLocked())
        return false;

    struct stat info
    {};

    if (::fstat (descriptor, &info) != 0)
        return false;

    size_t done = 0;

    while (done < text.size())
    {
        const auto n =
            ::pwrite (descriptor, text.data() + done, text.size() - done, (off_t) (info.st_size + (off_t) done));

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
}

bool FileLock::removeFile()
{
    const auto path = lockedFile.getFullPathName();

    return isLocked() && pathNamesOpenFile (path.toRawUTF8(), descriptor) && ::unlink (path.toRawUTF8()) == 0;
}

void FileLock::unlock()
{
    if (descriptor >= 0)
        ::close (descriptor); // ends the lock

    descriptor = -1;
    lockedFile = juce::File();
}
