/*
 * Mounts a size-limited tmpfs on a folder inside a private mount namespace, then fills it with
 * repeated writes until writes fail for lack of space.
 */
#include "support/small_disk.h"

#include "support/app_harness.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

namespace nelvaro::test {

SmallDisk::SmallDisk(const juce::File& mountPoint, const std::string& size) : folder(mountPoint)
{
    const std::string options = "size=" + size;
    // The && chain mounts only once the namespace is entered and the folder created, and any
    // failure leaves isMounted false.
    isMounted = enterPrivateMountNamespace() && folder.createDirectory()
                && ::mount("nelvaro_test_small_disk", folder.getFullPathName().toRawUTF8(), "tmpfs",
                           MS_NOSUID | MS_NODEV, options.c_str())
                       == 0;
}

SmallDisk::~SmallDisk()
{
    if (isMounted)
        ::umount2(folder.getFullPathName().toRawUTF8(), MNT_DETACH);
}

bool SmallDisk::fill(const std::string& fileName) const
{
    const auto path = folder.getChildFile(juce::String::fromUTF8(fileName.c_str())).getFullPathName();
    const int fd = ::open(path.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::vector<char> block(4096, 'x');
    int error = 0;
    for (;;)
    {
        const auto n = ::write(fd, block.data(), block.size());
        if (n < 0)
        {
            error = errno;
            break;
        }
        if (n == 0)
            break;
    }
    ::close(fd);
    // Only ENOSPC counts as full; any other error, or a zero-byte write, returns false.
    return error == ENOSPC;
}

} // namespace nelvaro::test
