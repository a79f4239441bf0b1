#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nelvaro {

// The bytes that an unprivileged writer may still write on the file system
// that holds the path (or, when the path does not exist yet, its nearest
// existing folder); nothing when it cannot be found out.
std::optional<std::uint64_t> freeDiskBytes(const std::string& path);

// Throws std::runtime_error "Not enough disk space for the working copy
// (needs X MB, Y MB free): " + wavPath when the file system that is to hold
// wavPath has less room than bytesNeeded (a file already at wavPath, which
// the copy replaces, counts as room). Does nothing when the room cannot be
// found out.
void requireDiskSpace(std::uint64_t bytesNeeded, const std::string& wavPath);

} // namespace nelvaro
