#include "pipeline/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nelvaro {

namespace {

// As many links as the system itself follows in one path.
constexpr int maxLinks = 40;

std::string parentOf(const std::string& realFolder)
{
    const auto slash = realFolder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : realFolder.substr(0, slash);
}

std::string childOf(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder reached by a path, or the step of the path where that failed.
struct FolderLookup
{
    std::string folder; // a real path (no links), when error is 0
    int error = 0;      // errno of the step that failed
    std::string step;   // the path of that step
};

// The folder that `relative` names from the real folder `from`, one name at a
// time as the system takes it: a name that is a link is followed wherever it
// leads (realpath), and ".." goes up from the real folder reached so far.
FolderLookup lookUpFolder(std::string from, const std::string& relative)
{
    FolderLookup lookup;
    for (std::size_t start = 0; start <= relative.size();)
    {
        const auto end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
        {
            from = parentOf(from);
            continue;
        }
        const std::string step = childOf(from, name);
        char* const real = ::realpath(step.c_str(), nullptr);
        struct stat info
        {};
        if (real == nullptr || ::stat(real, &info) != 0 || !S_ISDIR(info.st_mode))
        {
            lookup.error = real == nullptr ? errno : ENOTDIR;
            lookup.step = step;
            std::free(real);
            return lookup;
        }
        from = real;
        std::free(real);
    }
    lookup.folder = from;
    return lookup;
}

// The text of a link, byte for byte; empty when path is no link.
std::string linkText(const std::string& path)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const auto n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    return n > 0 && static_cast<std::size_t>(n) < buffer.size()
               ? std::string(buffer.data(), static_cast<std::size_t>(n))
               : std::string();
}

std::string tooManyLinksMessage(const juce::File& target)
{
    return "The symbolic links of this path go round in a loop or on for more than " + std::to_string(maxLinks)
           + " links: " + target.getFullPathName().toStdString();
}

bool isRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

SaveDestination findSaveDestination(const juce::File& target)
{
    SaveDestination found;
    std::string name = target.getFileName().toStdString();
    if (target == juce::File() || name.empty())
        return found;

    FolderLookup lookup = lookUpFolder("/", target.getParentDirectory().getFullPathName().toStdString());
    for (int links = 0;; ++links)
    {
        if (lookup.error == ENOENT)
            found.problem = "The folder to save into does not exist: " + lookup.step;
        else if (lookup.error == ELOOP)
            found.problem = tooManyLinksMessage(target);
        if (lookup.error != 0)
            return found;

        const std::string path = childOf(lookup.folder, name);
        struct stat info
        {};
        if (::lstat(path.c_str(), &info) != 0 && errno != ENOENT)
            return found;
        if (S_ISDIR(info.st_mode))
            return found; // a folder, not a file to replace

        if (!S_ISLNK(info.st_mode))
        {
            // A file, or none yet. The application names files in UTF-8:
            // a name that is not (from a link) could not be written as given.
            if (juce::CharPointer_UTF8::isValidString(path.c_str(), static_cast<int>(path.size())))
                found.file = juce::File(juce::String::fromUTF8(path.c_str(), static_cast<int>(path.size())));
            return found;
        }

        if (links == maxLinks)
        {
            found.problem = tooManyLinksMessage(target);
            return found;
        }

        // What the link names, from the folder where it really lies.
        const std::string text = linkText(path);
        const auto slash = text.find_last_of('/');
        name = slash == std::string::npos ? text : text.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            return found; // a folder, or no text
        const std::string folders = slash == std::string::npos ? std::string() : text.substr(0, slash);
        lookup = lookUpFolder(text.front() == '/' ? std::string("/") : lookup.folder, folders);
    }
}

ReplacingFile::ReplacingFile(const juce::File& target)
{
    SaveDestination found = findSaveDestination(target);
    destination = found.file;
    problem = std::move(found.problem);
    if (destination == juce::File())
        return;

    struct stat existing
    {};
    replacesExisting = ::stat(destination.getFullPathName().toRawUTF8(), &existing) == 0;
    permissions = replacesExisting ? (existing.st_mode & 0777u) : 0u;

    // Nobody else reads a replacement before it is complete; a new file is
    // made as the framework makes files.
    const mode_t mode = replacesExisting ? 0600 : 0644;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // A fresh hidden name beside the file, as the framework picks one.
        const juce::File candidate = juce::TemporaryFile(destination, juce::TemporaryFile::useHiddenFile).getFile();
        const int fd = ::open(candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
        {
            ::close(fd);
            temporary = candidate;
            ready = true;
            return;
        }
        if (errno != EEXIST)
        {
            refused = isRefusal(errno);
            return;
        }
    }
}

ReplacingFile::~ReplacingFile()
{
    if (ready && !committed)
        temporary.deleteFile();
}

bool ReplacingFile::commit()
{
    if (!ready || committed)
        return committed;
    const auto from = temporary.getFullPathName().toStdString();
    if (replacesExisting && ::chmod(from.c_str(), permissions) != 0)
        return false;
    if (std::rename(from.c_str(), destination.getFullPathName().toRawUTF8()) != 0)
        return false;
    committed = true;
    return true;
}

std::string folderRefusesSavingMessage(const juce::File& folder)
{
    return "Saving is not allowed in this folder: " + folder.getFullPathName().toStdString();
}

} // namespace nelvaro
