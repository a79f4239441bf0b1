#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nelvaro {

// The memory this process can still get: the kernel's estimate of the memory
// available without swapping (MemAvailable in /proc/meminfo), lowered to the
// room left under the memory limit of the control group the process runs in
// and of each group above it, where one is set (cgroup v1 and v2; the file
// cache a group holds counts as room, as the kernel reclaims it), and to the
// room left under the process's own limits on its address space and its
// data (RLIMIT_AS and RLIMIT_DATA less what it already has: VmSize and
// VmData). Nothing when it cannot be found out. Every path is read below
// root: "" for the system itself, a folder laid out the same way for tests.
std::optional<std::uint64_t> availableMemoryBytes(const std::string& root = "");

// Throws std::runtime_error "Not enough memory to open the audio file
// (needs X MB, Y MB available): " + path when bytesNeeded is more than
// availableMemoryBytes(); does nothing when that cannot be found out.
void requireMemory(std::uint64_t bytesNeeded, const std::string& path);

// "Not enough memory to open the audio file: " + path: the text for an
// allocation that failed while a file was opened (std::bad_alloc), where
// nothing says what it needed.
std::string notEnoughMemoryText(const std::string& path);

} // namespace nelvaro
