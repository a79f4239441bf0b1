/*
 * Finds the room for a working copy. freeDiskBytes climbs from the path to the nearest folder that
 * statvfs accepts and multiplies the unprivileged free blocks by the fragment size.
 * requireDiskSpace adds the size of a regular file already at the path, since the copy replaces
 * it.
 */
#include "pipeline/files/free_space.h"

#include "pipeline/room_text.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <stdexcept>

namespace nelvaro {

std::optional<std::uint64_t> freeDiskBytes(const std::string& path)
{
    std::string at = path.empty() ? "." : path;
    for (;;)
    {
        struct statvfs st
        {};
        if (::statvfs(at.c_str(), &st) == 0)
            return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
        // The folder above; nothing above the root or the working folder
        // (which a process may be unable to search).
        if (at == "/" || at == ".")
            return std::nullopt;
        const std::size_t slash = at.find_last_of('/');
        // "/a/b/c.wav" climbs to "/a/b", then "/a", then "/"; a relative "c.wav" climbs to ".".
        at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    }
}

void requireDiskSpace(std::uint64_t bytesNeeded, const std::string& wavPath)
{
    const std::optional<std::uint64_t> free = freeDiskBytes(wavPath);
    // When the room cannot be found, no error is raised.
    if (!free)
        return;
    struct stat existing
    {};
    // stat follows links, so a link to a regular file counts its target's size; a folder or any
    // other kind counts 0.
    const std::uint64_t replaced = ::stat(wavPath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                                       ? static_cast<std::uint64_t>(existing.st_size)
                                       : 0;
    // Needing 500 MB with 300 MB free and a 250 MB file being replaced gives 550 MB of room, so no
    // error is raised.
    if (bytesNeeded > *free + replaced)
        throw std::runtime_error("Not enough disk space for the working copy (needs " + megabytesUp(bytesNeeded) + ", "
                                 + megabytesDown(*free + replaced) + " free): " + wavPath);
}

} // namespace nelvaro
