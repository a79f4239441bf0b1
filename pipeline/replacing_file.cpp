#include "pipeline/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nelvaro {

namespace {

// As many links as the system itself follows in one path.
constexpr int maxLinks = 40;

// The file that target finally names: every symbolic link is replaced by
// what it points to (relative to the link's folder), whether or not that
// exists. Empty when the links go round in a circle or further than maxLinks.
juce::File followLinks(const juce::File& target)
{
    juce::File file = target;
    for (int links = 0; links < maxLinks; ++links)
    {
        const juce::String text = file.getNativeLinkedTarget();
        if (text.isEmpty())
            return file; // not a link (or nothing there)
        file = file.getSiblingFile(text);
    }
    return {};
}

bool isRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

ReplacingFile::ReplacingFile(const juce::File& target) : destination(followLinks(target))
{
    if (destination == juce::File() || destination.isDirectory())
        return;

    struct stat existing
    {};
    replacesExisting = ::stat(destination.getFullPathName().toRawUTF8(), &existing) == 0;
    permissions = replacesExisting ? (existing.st_mode & 0777u) : 0u;

    // A failure to create the folder shows when the file cannot be created.
    destination.getParentDirectory().createDirectory();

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
