// Small files that ask for gigabytes: the working copy is refused when its
// file system has no room for it, and the audio when the memory the system
// can give (and its control group's limit) cannot hold it; both with a clear
// message of what is needed and what there is, before anything is written.
#include "pipeline/analysis/process_result.h"
#include "pipeline/available_memory.h"
#include "pipeline/files/free_space.h"
#include "pipeline/files/working_copy.h"
#include "pipeline/playback/realtime_source.h"
#include "pipeline/room_text.h"
#include "pipeline_test_util.h"
#include "support/app_harness.h"
#include "support/child_process.h"
#include "support/permission_checks.h"
#include "support/small_disk.h"
#include "synthetic_reader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

constexpr std::uint64_t MB = 1u << 20;
constexpr std::uint64_t GB = MB << 10;

void writeText(const TempFolder& tmp, const std::string& path, const std::string& text)
{
    const juce::File file = tmp.file("root" + path);
    file.getParentDirectory().createDirectory();
    file.replaceWithText(text, false, false, "\n");
}

std::string meminfo(std::uint64_t availableKb)
{
    return "MemTotal:       24729976 kB\nMemFree:          500000 kB\nMemAvailable:   " + std::to_string(availableKb)
           + " kB\nBuffers:            1000 kB\n";
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// /proc/self/limits with the given soft limits on the address space and the
// data ("unlimited" or a byte count), in its columns.
std::string limits(const std::string& addressSpace, const std::string& data)
{
    const auto line = [](std::string name, std::string soft, std::string hard, const std::string& unit) {
        name.resize(26, ' ');
        soft.resize(21, ' ');
        hard.resize(21, ' ');
        return name + soft + hard + unit + "\n";
    };
    return line("Limit", "Soft Limit", "Hard Limit", "Units")
           + line("Max cpu time", "unlimited", "unlimited", "seconds")
           + line("Max data size", data, "unlimited", "bytes") + line("Max stack size", "8388608", "unlimited", "bytes")
           + line("Max address space", addressSpace, "unlimited", "bytes");
}

std::string status(std::uint64_t vmSizeKb, std::uint64_t vmDataKb)
{
    return "Name:\tnelvaro\nVmPeak:\t 9999999 kB\nVmSize:\t " + std::to_string(vmSizeKb) + " kB\nVmData:\t "
           + std::to_string(vmDataKb) + " kB\nVmRSS:\t 1000 kB\n";
}

// This process's address space in bytes (VmSize).
std::uint64_t mappedBytes()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (startsWith(line, "VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

} // namespace

TEST(RoomChecks, AvailableMemoryIsTheLeastOfMeminfoAndTheGroupLimits)
{
    // Folders laid out as /proc and the cgroup file systems: v1 (a memory
    // hierarchy of its own) and v2 (the unified one).
    const std::string v1Mounts = "33 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                                 "34 32 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
    const std::string v1Groups = "5:cpu:/\n4:memory:/apps/player\n";
    const std::string v2Mounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v2Groups = "0::/user.slice/app.scope\n";
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::uint64_t> expected;
    };
    const std::string v1 = "/sys/fs/cgroup/memory", v2 = "/sys/fs/cgroup";
    const std::vector<Case> cases = {
        {"meminfo only", {{"/proc/meminfo", meminfo(8 * 1024 * 1024)}}, 8 * GB},
        {"nothing readable", {}, std::nullopt},
        {"v1 limit",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/mountinfo", v1Mounts},
          {"/proc/self/cgroup", v1Groups},
          {v1 + "/apps/player/memory.limit_in_bytes", std::to_string(2 * GB)},
          {v1 + "/apps/player/memory.usage_in_bytes", std::to_string(1536 * MB)},
          {v1 + "/apps/player/memory.stat", "cache 1\ntotal_inactive_file " + std::to_string(256 * MB)
                                                + "\ntotal_active_file " + std::to_string(256 * MB) + "\n"}},
         1 * GB},
        {"v1 limit of a group above",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/mountinfo", v1Mounts},
          {"/proc/self/cgroup", v1Groups},
          {v1 + "/apps/player/memory.limit_in_bytes", "9223372036854771712"},
          {v1 + "/apps/player/memory.usage_in_bytes", std::to_string(100 * MB)},
          {v1 + "/apps/memory.limit_in_bytes", std::to_string(512 * MB)},
          {v1 + "/apps/memory.usage_in_bytes", std::to_string(112 * MB)},
          {v1 + "/memory.limit_in_bytes", "9223372036854771712"},
          {v1 + "/memory.usage_in_bytes", std::to_string(20 * GB)}},
         400 * MB},
        {"v2 limits",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/mountinfo", v2Mounts},
          {"/proc/self/cgroup", v2Groups},
          {v2 + "/user.slice/app.scope/memory.max", "max\n"},
          {v2 + "/user.slice/app.scope/memory.current", std::to_string(GB)},
          {v2 + "/user.slice/memory.max", std::to_string(3 * GB)},
          {v2 + "/user.slice/memory.current", std::to_string(2 * GB)},
          {v2 + "/user.slice/memory.stat", "anon 1\ninactive_file " + std::to_string(GB) + "\n"}},
         2 * GB},
        {"v2 group over its limit",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/mountinfo", v2Mounts},
          {"/proc/self/cgroup", v2Groups},
          {v2 + "/user.slice/app.scope/memory.max", std::to_string(GB)},
          {v2 + "/user.slice/app.scope/memory.current", std::to_string(2 * GB)}},
         0},
        {"meminfo lower than the limit",
         {{"/proc/meminfo", meminfo(512 * 1024)},
          {"/proc/self/mountinfo", v2Mounts},
          {"/proc/self/cgroup", v2Groups},
          {v2 + "/user.slice/app.scope/memory.max", std::to_string(4 * GB)},
          {v2 + "/user.slice/app.scope/memory.current", std::to_string(GB)}},
         512 * MB},
        // The process's own limits (prlimit --as, --data) less what it has.
        {"no process limits",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/limits", limits("unlimited", "unlimited")},
          {"/proc/self/status", status(3 * 1024 * 1024, 1024 * 1024)}},
         8 * GB},
        {"address space limit",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/limits", limits(std::to_string(2 * GB), "unlimited")},
          {"/proc/self/status", status(1536 * 1024, 100 * 1024)}},
         512 * MB},
        {"data limit",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/limits", limits(std::to_string(6 * GB), std::to_string(GB))},
          {"/proc/self/status", status(2 * 1024 * 1024, 256 * 1024)}},
         768 * MB},
        {"address space used up",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/limits", limits(std::to_string(GB), "unlimited")},
          {"/proc/self/status", status(2 * 1024 * 1024, 100 * 1024)}},
         0},
        {"address space limit below the group's room",
         {{"/proc/meminfo", meminfo(8 * 1024 * 1024)},
          {"/proc/self/mountinfo", v2Mounts},
          {"/proc/self/cgroup", v2Groups},
          {v2 + "/user.slice/app.scope/memory.max", std::to_string(4 * GB)},
          {v2 + "/user.slice/app.scope/memory.current", std::to_string(GB)},
          {"/proc/self/limits", limits(std::to_string(3 * GB), "unlimited")},
          {"/proc/self/status", status(2 * 1024 * 1024, 100 * 1024)}},
         GB},
    };
    for (const auto& c : cases)
    {
        TempFolder tmp;
        tmp.file("root").createDirectory();
        for (const auto& [path, text] : c.files)
            writeText(tmp, path, text);
        EXPECT_EQ(availableMemoryBytes(tmp.path("root")), c.expected) << c.name;
    }

    // This machine: some memory, never more than it has.
    const auto here = availableMemoryBytes();
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
    EXPECT_LE(*here, static_cast<std::uint64_t>(juce::SystemStats::getMemorySizeInMegabytes() + 1) * MB);
}

TEST(RoomChecks, NeedsAndRoomAreShownInWholeMegabytes)
{
    EXPECT_EQ(megabytesUp(0), "0 MB");
    EXPECT_EQ(megabytesUp(1), "1 MB");
    EXPECT_EQ(megabytesDown(MB - 1), "0 MB");
    EXPECT_EQ(megabytesUp(MB), "1 MB");
    EXPECT_EQ(megabytesUp(MB + 1), "2 MB");
    EXPECT_EQ(megabytesDown(5 * GB + MB / 2), "5,120 MB");
    EXPECT_EQ(megabytesUp(1234567 * MB), "1,234,567 MB");
}

TEST(RoomChecks, FreeDiskSpaceIsThatOfTheNearestExistingFolder)
{
    TempFolder tmp;
    const auto here = freeDiskBytes(tmp.path(""));
    ASSERT_TRUE(here.has_value());
    const auto below = freeDiskBytes(tmp.path("not/yet/made/copy.wav"));
    ASSERT_TRUE(below.has_value());
    // The same file system; other processes write meanwhile.
    EXPECT_NEAR(static_cast<double>(*below), static_cast<double>(*here), 64.0 * MB);
    EXPECT_EQ(errorOf([&] { requireDiskSpace(*here / 2, tmp.path("copy.wav")); }), "");
    const std::string refused = errorOf([&] { requireDiskSpace(*here + 64 * GB, tmp.path("copy.wav")); });
    EXPECT_TRUE(startsWith(refused, "Not enough disk space for the working copy (needs ")) << refused;
    EXPECT_NE(refused.find(" MB free): " + tmp.path("copy.wav")), std::string::npos) << refused;
}

TEST(RoomChecks, FreeDiskSpaceOfARelativePathIsUnknownWhereTheFolderCannotBeSearched)
{
    // A process whose working folder it may not search: neither the path nor
    // "." can be looked at, and the answer is "unknown" at once. (A child
    // process, which may change its working folder and end if it hangs.)
    TempFolder tmp;
    const std::string closed = tmp.path("closed");
    ASSERT_TRUE(tmp.file("closed").createDirectory());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::chdir(closed.c_str()) != 0 || ::chmod(closed.c_str(), 0) != 0)
            ::_exit(3);
        ScopedPermissionChecks checks;
        struct stat here
        {};
        if (!checks.active() || ::stat(".", &here) == 0)
            ::_exit(2);
        ::_exit(freeDiskBytes("copy.wav").has_value() ? 1 : 0);
    }
    int status = 0;
    const bool ended = waitUntil(std::chrono::seconds(20), [&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::chmod(closed.c_str(), 0700);
    ASSERT_TRUE(ended) << "the look for free space does not end";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "permissions do not apply here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RoomChecks, AWorkingCopyThatDoesNotFitItsDiskIsRefusedBeforeItIsWritten)
{
    // A file system of 1 MB (in a mount namespace of this test's own): a
    // 10-second stereo file needs 1.7 MB; a 2-second mono one fits.
    TempFolder tmp;
    SmallDisk disk(tmp.file("small disk"), "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    writeAudioFile(tmp.file("long.wav"), makeSignal(2, 441000, 44100), 2, 44100);
    writeAudioFile(tmp.file("short.wav"), makeSignal(1, 88200, 44100), 1, 44100);
    const std::string longError =
        errorOf([&] { makeWorkingCopy(tmp.path("long.wav"), tmp.path("small disk/long.wav")); });
    const std::string shortError =
        errorOf([&] { makeWorkingCopy(tmp.path("short.wav"), tmp.path("small disk/short.wav")); });
    const bool longWritten = tmp.file("small disk/long.wav").exists();
    EXPECT_EQ(longError,
              "Not enough disk space for the working copy (needs 2 MB, 1 MB free): " + tmp.path("small disk/long.wav"));
    EXPECT_FALSE(longWritten);
    EXPECT_EQ(shortError, "");
}

TEST(RoomChecks, AudioThatDoesNotFitInMemoryIsRefusedBeforeAnythingIsWritten)
{
    // 64 channels of 2^31 - 1 frames: 512 GB of floats and 256 GB of working
    // copy, more than this machine has. Refused before the copy is written
    // (the stop check would end the writing after one block otherwise).
    TempFolder tmp;
    SyntheticReader huge(44100, 64, 2147483647, 2147483647);
    int looks = 0;
    const std::string error =
        errorOf([&] { decodeToWorkingCopy(huge, "huge.flac", tmp.path("out/huge.wav"), [&] { return ++looks > 1; }); });
    EXPECT_TRUE(startsWith(error, "Not enough disk space for the working copy (needs 262,145 MB, ")
                || startsWith(error, "Not enough memory to open the audio file (needs 524,288 MB, "))
        << error;
    EXPECT_FALSE(tmp.file("out/huge.wav").exists());

    // And when the working copy is loaded into memory.
    writeAudioFile(tmp.file("copy.wav"), makeSignal(2, 1000, 44100), 2, 44100);
    ProcessResult result;
    result.wavPath = tmp.path("copy.wav");
    result.numChannels = 64;
    result.sampleRate = 44100;
    result.numSamples = 2147483647;
    RealtimeNelvaro source;
    const std::string loadError = errorOf([&] { source.loadResult(result); });
    EXPECT_TRUE(startsWith(loadError, "Not enough memory to open the audio file (needs 524,288 MB, ")) << loadError;
    EXPECT_NE(loadError.find(" MB available): " + tmp.path("copy.wav")), std::string::npos) << loadError;
    EXPECT_EQ(source.getTotalLength(), 0);

    // A long recording on a machine with room: an hour of stereo at 48 kHz
    // fits the memory (1.3 GB) that every machine we build for has.
    EXPECT_EQ(errorOf([] { requireMemory(2ull * 3600 * 48000 * sizeof(float), "hour.wav"); }), "");
}

TEST(RoomChecks, TheProcessAddressSpaceLimitCountsAsMemory)
{
    // A process whose address space is limited (setrlimit, as `prlimit --as`
    // sets it) to 64 MB beyond what it maps: audio that needs 128 MB of
    // floats is refused before its working copy is written, however much
    // memory the system has. (A child process, which may lower its own
    // limit; it writes what it found to a file.)
    TempFolder tmp;
    const std::string report = tmp.path("report.txt");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const rlim_t limit = mappedBytes() + 64 * MB;
        const rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lowered) != 0)
            ::_exit(2);
        const auto room = availableMemoryBytes();
        SyntheticReader reader(44100, 1, 32 * 1024 * 1024, 32 * 1024 * 1024);
        int looks = 0;
        const std::string error = errorOf(
            [&] { decodeToWorkingCopy(reader, "long.flac", tmp.path("out/long.wav"), [&] { return ++looks > 1; }); });
        std::ofstream out(report);
        out << (room ? std::to_string(*room / MB) : "unknown") << "\n" << error << "\n";
        out.close();
        ::_exit(out ? 0 : 3);
    }
    int status = 0;
    const bool ended = waitUntil(std::chrono::seconds(60), [&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(report);
    std::string roomMb, error;
    std::getline(in, roomMb);
    std::getline(in, error);
    ASSERT_NE(roomMb, "unknown");
    EXPECT_LE(std::stoull(roomMb), 64u);
    EXPECT_TRUE(startsWith(error, "Not enough memory to open the audio file (needs 128 MB, ")) << error;
    EXPECT_NE(error.find(" MB available): long.flac"), std::string::npos) << error;
    EXPECT_FALSE(tmp.file("out/long.wav").exists());
}
