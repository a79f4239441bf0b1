/*
 * Estimates how much memory the process can still get by reading text files under a root folder.
 * It starts from MemAvailable in /proc/meminfo. It then lowers that to the least room under any
 * memory control group limit on the process's path (v1 or v2, with file cache counted as room) and
 * under its address-space and data soft limits. A source that cannot be read or parsed is skipped
 * rather than failing the whole estimate, so the result is empty only when no source gave a
 * number. requireMemory turns the estimate into an exception with megabyte figures.
 */
#include "pipeline/available_memory.h"

#include "pipeline/room_text.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nelvaro {

namespace {

// A v1 group without a limit reports a value near 2^63.
constexpr std::uint64_t noLimit = std::uint64_t{1} << 62;

std::optional<std::string> readText(const std::string& path)
{
    // A file that cannot be opened gives nothing, so the callers skip that source.
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> parseNumber(const std::string& text)
{
    std::istringstream in(text);
    std::uint64_t value = 0;
    // Leading whitespace is skipped and trailing text such as a newline is ignored; only the first
    // number counts.
    if (!(in >> value))
        return std::nullopt; // also "max": no limit
    return value;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool listHas(const std::string& commaList, const std::string& item)
{
    std::istringstream in(commaList);
    for (std::string entry; std::getline(in, entry, ',');)
        if (entry == item)
            return true;
    return false;
}

// The sum of the named entries of a memory.stat file.
std::uint64_t statSum(const std::string& stat, std::initializer_list<const char*> keys)
{
    // Only lines of exactly two words whose first word is one of the keys count; a value that does
    // not parse adds 0. For example, "inactive_file 4096" and "active_file 8192" sum to 12288.
    std::uint64_t sum = 0;
    for (const auto& line : lines(stat))
    {
        const auto w = words(line);
        if (w.size() == 2 && std::find(keys.begin(), keys.end(), w[0]) != keys.end())
            sum += parseNumber(w[1]).value_or(0);
    }
    return sum;
}

// The room under one group's limit; nothing when it has none.
std::optional<std::uint64_t> groupRoom(const std::string& dir, bool v2)
{
    const auto limitText = readText(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    const auto usageText = readText(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!limitText || !usageText)
        return std::nullopt;
    const auto limit = parseNumber(*limitText);
    const auto usage = parseNumber(*usageText);
    if (!limit || !usage || *limit >= noLimit)
        return std::nullopt;
    const std::uint64_t cache =
        statSum(readText(dir + "/memory.stat").value_or(""),
                v2 ? std::initializer_list<const char*>{"inactive_file", "active_file"}
                   : std::initializer_list<const char*>{"total_inactive_file", "total_active_file"});
    // Cache larger than usage gives 0 used rather than wrapping. For example, a limit of 1000 MB,
    // usage of 900 MB and cache of 300 MB give 600 MB used and 400 MB of room.
    const std::uint64_t used = *usage > cache ? *usage - cache : 0;
    return *limit > used ? *limit - used : 0;
}

// The least room under the limits of this process's memory group and the
// groups above it.
std::optional<std::uint64_t> groupsRoom(const std::string& root)
{
    const auto groups = readText(root + "/proc/self/cgroup");
    const auto mounts = readText(root + "/proc/self/mountinfo");
    if (!groups || !mounts)
        return std::nullopt;
    std::optional<std::uint64_t> least;
    for (const auto& line : lines(*groups))
    {
        // hierarchy:controllers:path; v2 is hierarchy 0 with no controllers.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        if (!v2 && !listHas(controllers, "memory"))
            continue;
        for (const auto& mount : lines(*mounts))
        {
            // id parent device root mountpoint options ... - type source superoptions
            const auto w = words(mount);
            const auto dash = std::find(w.begin(), w.end(), "-");
            // At least four words from the dash on are needed: the dash, the type, the source and
            // the super options. With no dash at all, dash equals end and the line is skipped.
            if (w.size() < 5 || w.end() - dash < 4)
                continue;
            const std::string& type = dash[1];
            const std::string& superOptions = dash[3];
            const bool matches = v2 ? type == "cgroup2" : type == "cgroup" && listHas(superOptions, "memory");
            const std::string& mountRoot = w[3];
            // A mount whose root is not a prefix of the group's path does not show this group.
            if (!matches || path.compare(0, mountRoot.size(), mountRoot) != 0)
                continue;
            // Up from the process's group to the top of the hierarchy.
            const std::string top = root + w[4];
            // The group's path is taken relative to the mount root and placed under the mount
            // point. For example, mount point "/sys/fs/cgroup" with root "/" and path "/a/b" gives
            // "/sys/fs/cgroup/a/b", then "/sys/fs/cgroup/a", then "/sys/fs/cgroup".
            std::string below = mountRoot == "/" ? path : path.substr(mountRoot.size());
            if (below == "/")
                below.clear();
            std::string dir = top + below;
            while (dir.size() >= top.size())
            {
                // Levels without a limit add nothing; the least room over every limited level and
                // every matching mount wins.
                if (const auto room = groupRoom(dir, v2))
                    least = std::min(least.value_or(*room), *room);
                const std::size_t slash = dir.find_last_of('/');
                // The walk stops at the mount point itself, so it never climbs above the
                // hierarchy.
                if (dir.size() == top.size() || slash == std::string::npos || slash < top.size())
                    break;
                dir.erase(slash);
            }
        }
    }
    return least;
}

// The least room under the process's own limits (setrlimit, as
// /proc/self/limits shows them) on its address space and on its data: each
// soft limit less what the process already has of it (VmSize and VmData in
// /proc/self/status). Nothing when neither is limited.
std::optional<std::uint64_t> processLimitsRoom(const std::string& root)
{
    const auto limits = readText(root + "/proc/self/limits");
    if (!limits)
        return std::nullopt;
    // A missing status file leaves used at 0, so the whole soft limit counts as room.
    const auto status = lines(readText(root + "/proc/self/status").value_or(""));
    std::optional<std::uint64_t> least;
    for (const auto& [limitName, usedName] :
         {std::pair<std::string, std::string>{"Max address space", "VmSize:"}, {"Max data size", "VmData:"}})
    {
        std::optional<std::uint64_t> limit;
        for (const auto& line : lines(*limits))
            if (line.compare(0, limitName.size(), limitName) == 0)
                limit = parseNumber(line.substr(limitName.size())); // the soft limit; "unlimited": none
        if (!limit)
            continue;
        std::uint64_t used = 0;
        for (const auto& line : status)
        {
            const auto w = words(line);
            if (w.size() >= 2 && w[0] == usedName)
                used = parseNumber(w[1]).value_or(0) * 1024;
        }
        const std::uint64_t room = *limit > used ? *limit - used : 0;
        least = std::min(least.value_or(room), room);
    }
    return least;
}

} // namespace

std::optional<std::uint64_t> availableMemoryBytes(const std::string& root)
{
    std::optional<std::uint64_t> available;
    // Without MemAvailable the result stays empty unless a group or process limit gives a number.
    if (const auto meminfo = readText(root + "/proc/meminfo"))
        for (const auto& line : lines(*meminfo))
        {
            const auto w = words(line);
            if (w.size() >= 2 && w[0] == "MemAvailable:")
                if (const auto kb = parseNumber(w[1]))
                    available = *kb * 1024;
        }
    // value_or sets the first known room and otherwise keeps the smaller of the two.
    for (const auto& room : {groupsRoom(root), processLimitsRoom(root)})
        if (room)
            available = std::min(available.value_or(*room), *room);
    return available;
}

void requireMemory(std::uint64_t bytesNeeded, const std::string& path)
{
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    // An unknown amount never throws.
    if (available && bytesNeeded > *available)
        throw std::runtime_error("Not enough memory to open the audio file (needs " + megabytesUp(bytesNeeded) + ", "
                                 + megabytesDown(*available) + " available): " + path);
}

std::string notEnoughMemoryText(const std::string& path)
{
    return "Not enough memory to open the audio file: " + path;
}

} // namespace nelvaro
