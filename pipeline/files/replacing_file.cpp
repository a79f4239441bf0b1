#include "pipeline/files/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace nelvaro {

namespace {

// As many links as the system itself follows in one path.
constexpr int maxLinks = 40;

// A descriptor that closes with its owner.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd_) : fd(fd_) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

// A folder reached by a path: held open (without the right to read it, which
// a folder to save into need not give), with its real path, which has no
// links and may be longer than the system takes in one path.
struct Folder
{
    Descriptor descriptor;
    std::string path;

    static Folder root() { return {Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"}; }

    Folder copy() const { return {Descriptor(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0)), path}; }
};

std::string parentOf(const std::string& realFolder)
{
    const auto slash = realFolder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : realFolder.substr(0, slash);
}

std::string childOf(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The step of a path where the lookup failed, and the system's error there.
struct Failure
{
    int error = 0;
    std::string step;
};

// The text of a link, byte for byte; empty when it cannot be read.
std::string linkText(const Folder& folder, const std::string& name)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const auto n = ::readlinkat(folder.descriptor.get(), name.c_str(), buffer.data(), buffer.size());
    return n > 0 && static_cast<std::size_t>(n) < buffer.size()
               ? std::string(buffer.data(), static_cast<std::size_t>(n))
               : std::string();
}

// Moves `at` along `relative`, one name at a time as the system takes it: a
// name that is a link is followed (its text from the folder where it lies, an
// absolute text from the root), ".." goes up from the real folder reached so
// far. Every link taken counts against linksLeft. False, with the failure,
// when a name is missing, is no folder, or the links run out; a failure inside
// a link's text is told at the link.
bool walkFolders(Folder& at, const std::string& relative, int& linksLeft, Failure& failure)
{
    for (std::size_t start = 0; start <= relative.size();)
    {
        const auto end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
        {
            Descriptor up(::openat(at.descriptor.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.isOpen())
            {
                failure = {errno, parentOf(at.path)};
                return false;
            }
            at = {std::move(up), parentOf(at.path)};
            continue;
        }

        const std::string step = childOf(at.path, name);
        struct stat info
        {};
        if (::fstatat(at.descriptor.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            failure = {errno, step};
            return false;
        }
        if (S_ISLNK(info.st_mode))
        {
            if (--linksLeft < 0)
            {
                failure = {ELOOP, step};
                return false;
            }
            const std::string text = linkText(at, name);
            Folder next = !text.empty() && text.front() == '/' ? Folder::root() : at.copy();
            if (text.empty() || !next.descriptor.isOpen() || !walkFolders(next, text, linksLeft, failure))
            {
                failure = {failure.error != 0 ? failure.error : ENOENT, step};
                return false;
            }
            at = std::move(next);
            continue;
        }
        Descriptor inside(::openat(at.descriptor.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inside.isOpen())
        {
            failure = {S_ISDIR(info.st_mode) ? errno : ENOTDIR, step};
            return false;
        }
        at = {std::move(inside), step};
    }
    return true;
}

// Whether the bytes are UTF-8 as the standard has it: every character in its
// shortest form, no surrogate, nothing beyond U+10FFFF, no NUL.
bool isStrictUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0)
            return false;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t code = 0, smallest = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1, code = lead & 0x1Fu, smallest = 0x80;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2, code = lead & 0x0Fu, smallest = 0x800;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3, code = lead & 0x07u, smallest = 0x10000;
        else
            return false;
        if (text.size() - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// The path as a file of the framework, when the framework names exactly these
// bytes with it (and takes them apart where the system does); none otherwise.
juce::File exactFile(const std::string& path)
{
    if (!isStrictUtf8(path))
        return {};
    const juce::File file(juce::String::fromUTF8(path.data(), static_cast<int>(path.size())));
    return file.getFullPathName().toStdString() == path ? file : juce::File();
}

std::string pathOf(const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

std::string tooManyLinksMessage(const juce::File& target)
{
    return "The symbolic links of this path go round in a loop or on for more than " + std::to_string(maxLinks)
           + " links: " + pathOf(target);
}

std::string tooLongMessage(const juce::File& target)
{
    return "The file name or path is too long for the file system: " + pathOf(target);
}

// A name that the file system does not take: characters that it does not
// allow in a name (a FAT or NTFS disk), or bytes that are no text in the
// encoding that it keeps its names in.
std::string nameRefusedMessage(const juce::File& target)
{
    return "The file system does not take this file name: " + pathOf(target);
}

std::string notUtf8Message(const juce::File& target)
{
    return "The name of the file to save to is not valid UTF-8: " + pathOf(target);
}

// What stands at a path that is not a regular file, for the user.
std::string notAFileMessage(mode_t mode, const std::string& path)
{
    const char* what = S_ISFIFO(mode)                   ? "a named pipe"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISLNK(mode)                  ? "a symbolic link"
                                                        : "something that is not a file";
    return std::string("Cannot save over ") + what + ": " + path;
}

bool isRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// The file a save to the target writes: the folder it lies in (held open),
// its name there, and what is there now.
struct Resolution
{
    SaveDestination found;
    Folder folder;
    std::string name;
    bool exists = false;
    mode_t mode = 0;
};

Resolution resolve(const juce::File& target)
{
    Resolution r;
    const std::string path = pathOf(target);
    const auto slash = path.find_last_of('/');
    if (target == juce::File() || slash == std::string::npos || slash + 1 == path.size())
        return r;
    if (!isStrictUtf8(path))
    {
        r.found.problem = notUtf8Message(target);
        return r;
    }
    if (path.size() >= PATH_MAX)
    {
        r.found.problem = tooLongMessage(target);
        return r;
    }

    const auto explain = [&r, &target](const Failure& failure) {
        if (failure.error == ENOENT)
            r.found.problem = exactFile(failure.step) != juce::File()
                                  ? "The folder to save into does not exist: " + failure.step
                                  : notUtf8Message(target); // a folder that the message could not name
        else if (failure.error == ELOOP)
            r.found.problem = tooManyLinksMessage(target);
        else if (failure.error == ENAMETOOLONG)
            r.found.problem = tooLongMessage(target);
        else if (failure.error == EINVAL || failure.error == EILSEQ)
            r.found.problem = nameRefusedMessage(target);
    };

    int linksLeft = maxLinks;
    Failure failure;
    Folder at = Folder::root();
    if (!at.descriptor.isOpen() || !walkFolders(at, path.substr(0, slash), linksLeft, failure))
    {
        explain(failure);
        return r;
    }
    std::string name = path.substr(slash + 1);
    for (;;)
    {
        struct stat info
        {};
        if (::fstatat(at.descriptor.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
            {
                explain({errno, childOf(at.path, name)});
                return r;
            }
            break; // a new file
        }
        if (!S_ISLNK(info.st_mode))
        {
            r.exists = true;
            r.mode = info.st_mode;
            break;
        }

        // What the link names, from the folder where it really lies.
        if (--linksLeft < 0)
        {
            r.found.problem = tooManyLinksMessage(target);
            return r;
        }
        const std::string text = linkText(at, name);
        const auto last = text.find_last_of('/');
        name = last == std::string::npos ? text : text.substr(last + 1);
        if (name.empty() || name == "." || name == "..")
            return r; // a folder, or no text
        Folder next = text.front() == '/' ? Folder::root() : at.copy();
        if (!next.descriptor.isOpen()
            || !walkFolders(next, last == std::string::npos ? std::string() : text.substr(0, last), linksLeft, failure))
        {
            explain(failure);
            return r;
        }
        at = std::move(next);
    }

    // The framework must name exactly the file the system opens.
    const std::string destination = childOf(at.path, name);
    const juce::File file = exactFile(destination);
    if (file == juce::File())
    {
        r.found.problem = notUtf8Message(target);
        return r;
    }
    if (r.exists && !S_ISREG(r.mode))
    {
        r.found.problem = notAFileMessage(r.mode, destination);
        return r;
    }
    r.found.file = file;
    r.folder = std::move(at);
    r.name = std::move(name);
    return r;
}

// A hidden name beside `name` for its temporary file, as the framework picks
// one (a dot, the name without its extension, "_temp", a random number in hex
// and the extension) in at most `limit` bytes: a long name is cut (between
// characters), a long extension left out.
std::string temporaryNameFor(const std::string& name, std::size_t limit)
{
    const auto dot = name.find_last_of('.');
    std::string stem = name, extension;
    if (dot != std::string::npos && name.size() - dot <= 16)
    {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    char number[16];
    std::snprintf(number, sizeof number, "%x", static_cast<unsigned int>(juce::Random().nextInt()));
    const std::string suffix = "_temp" + std::string(number) + extension;
    std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
    if (room < stem.size())
    {
        while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0u) == 0x80u)
            --room; // not inside a character
        stem.resize(room);
    }
    return "." + stem + suffix;
}

} // namespace

SaveDestination findSaveDestination(const juce::File& target)
{
    return resolve(target).found;
}

ReplacingFile::ReplacingFile(const juce::File& target)
{
    Resolution found = resolve(target);
    destination = found.found.file;
    problem = std::move(found.found.problem);
    if (destination == juce::File())
        return;
    name = std::move(found.name);
    replacesExisting = found.exists;
    permissions = replacesExisting ? (found.mode & 0777u) : 0u;

    const long nameMax = ::fpathconf(found.folder.descriptor.get(), _PC_NAME_MAX);
    std::size_t limit = nameMax > 0 ? static_cast<std::size_t>(nameMax) : 255u;

    // Nobody else reads a replacement before it is complete; a new file is
    // made as the framework makes files.
    const mode_t mode = replacesExisting ? 0600 : 0644;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const std::string candidate = temporaryNameFor(name, limit);
        const int fd = ::openat(found.folder.descriptor.get(), candidate.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const int error = errno;
        if (fd >= 0)
        {
            temporaryDescriptor = fd;
            temporaryName = candidate;
            folderDescriptor = found.folder.descriptor.release();
            ready = true;
            return;
        }
        if (error == ENAMETOOLONG && candidate.size() > 24)
        {
            // A file system that takes fewer bytes than it says.
            limit = candidate.size() / 2;
            continue;
        }
        if (error == ENAMETOOLONG)
            problem = tooLongMessage(target);
        else if (error == EINVAL || error == EILSEQ)
            problem = nameRefusedMessage(target);
        if (error != EEXIST)
        {
            refused = isRefusal(error);
            return;
        }
    }
}

ReplacingFile::~ReplacingFile()
{
    if (temporaryDescriptor >= 0)
        ::close(temporaryDescriptor);
    if (ready && !committed && !temporaryNameLost)
        ::unlinkat(folderDescriptor, temporaryName.c_str(), 0);
    if (folderDescriptor >= 0)
        ::close(folderDescriptor);
}

juce::int64 ReplacingFile::getTemporarySize() const
{
    struct stat info
    {};
    return temporaryDescriptor >= 0 && ::fstat(temporaryDescriptor, &info) == 0 ? info.st_size : -1;
}

bool ReplacingFile::commit()
{
    if (!ready || committed)
        return committed;
    if (replacesExisting && ::fchmod(temporaryDescriptor, permissions) != 0)
        return false;
    committed = exchangeWithDestination();
    return committed;
}

// Puts the temporary file in the destination's place, which must hold a
// regular file or nothing. What stands there is looked at first; the file
// then takes its place in one step that swaps the two names (so that what was
// there is seen again before it goes, and put back if it changed in between),
// or that gives the name only while it is free. A file system that does
// neither has the file renamed over what was looked at.
bool ReplacingFile::exchangeWithDestination()
{
    const int folder = folderDescriptor;
    const char* const from = temporaryName.c_str();
    const char* const to = name.c_str();
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        struct stat now
        {};
        if (::fstatat(folder, to, &now, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                return false;
            if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
                return true;
            if (errno == EEXIST)
                continue; // something came meanwhile: look at it
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return false;
            return ::renameat(folder, from, folder, to) == 0;
        }
        if (!S_ISREG(now.st_mode))
        {
            problem = notAFileMessage(now.st_mode, destination.getFullPathName().toStdString());
            return false;
        }
        if (::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0)
        {
            if (errno == ENOENT)
                continue; // gone meanwhile
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return false;
            return ::renameat(folder, from, folder, to) == 0;
        }
        // What was there now has the temporary name.
        struct stat replaced
        {};
        if (::fstatat(folder, from, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(replaced.st_mode))
        {
            problem = notAFileMessage(replaced.st_mode, destination.getFullPathName().toStdString());
            if (::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0
                && ::renameat(folder, from, folder, to) != 0) // it goes back over the new file
                temporaryNameLost = true;                     // it stays there, not to be deleted
            return false;
        }
        ::unlinkat(folder, from, 0);
        return true;
    }
    return false;
}

std::string folderRefusesSavingMessage(const juce::File& folder)
{
    return "Saving is not allowed in this folder: " + folder.getFullPathName().toStdString();
}

} // namespace nelvaro
