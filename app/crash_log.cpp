/*
 * Prepares a crash report and its file path in static buffers at start-up, so that the crash hook
 * only has to open, write and close one file. prepareCrashLog fills crashLogPath, crashReportText
 * and crashReportLength. installCrashLogHandler registers writeCrashLog. crashLogExists and
 * crashLogFile read the same path back at the next start.
 */
#include "app/crash_log.h"

#include "app/version.h"
#include "platform/crash_signals.h"
#include "platform/user_data_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Zero-initialised, so a first byte of 0 means the log has not been prepared.
char crashLogPath[crashLogPathCapacity] = {};
char crashReportText[crashReportCapacity] = {};
int crashReportLength = 0;

juce::File getAppDataFolder()
{
    return userDataFolder().getChildFile ("Corvane/Nelvaro");
}

void storeCrashLogPath (const juce::String& path, char (&destination)[crashLogPathCapacity])
{
    const auto* bytes = path.toRawUTF8();
    auto count = std::strlen (bytes);

    // A 600-byte path is cut to 511 bytes, then moved back further while byte 511 would continue a
    // character.
    if (count > (size_t) crashLogPathCapacity - 1)
    {
        count = (size_t) crashLogPathCapacity - 1;

        // Never keep part of a character: readers decode the path as UTF-8 and
        // must name the same file as the handler.
        while (count > 0 && (static_cast<unsigned char> (bytes[count]) & 0xc0) == 0x80)
            --count;
    }

    // Zeroing everything first leaves the copied path terminated.
    std::memset (destination, 0, sizeof (destination));
    std::memcpy (destination, bytes, count);
}

int formatCrashReport (const char* operatingSystemName, char (&destination)[crashReportCapacity])
{
    // The file's bytes carry CR LF line ends; the write does no translation.
    const auto written =
        std::snprintf (destination, sizeof (destination), "Nelvaro v%s\r\nOS: %s\r\nCRASH DETECTED\r\n",
                       applicationVersion, operatingSystemName);

    // snprintf returns the length the full text would have; 1,024 or more means the text was cut,
    // so the length is taken from the terminated buffer instead.
    if (written >= 1 && written < crashReportCapacity)
        return written;

    destination[crashReportCapacity - 1] = 0;
    return (int) std::strlen (destination);
}

void prepareCrashLog()
{
    static bool prepared = false;

    if (prepared)
        return;

    prepared = true;

    const auto folder = getAppDataFolder().getChildFile ("app");
    // A failure here is not reported; the later open then fails and no log is written.
    folder.createDirectory();
    storeCrashLogPath (folder.getChildFile ("crash.log").getFullPathName(), crashLogPath);

    auto name = distributionName();

    if (name.isEmpty())
        name = "Unknown OS";

    crashReportLength = formatCrashReport (name.toRawUTF8(), crashReportText);
}

void writeCrashLog (void*)
{
    if (crashLogPath[0] == 0)
        return;

    // O_TRUNC makes each crash replace the previous content.
    const int fd = ::open (crashLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    if (fd < 0)
        return;

    const char* next = crashReportText;
    auto left = (size_t) crashReportLength;

    while (left > 0)
    {
        const auto n = ::write (fd, next, left);

        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;

        // A zero or failed write ends the loop, so it cannot spin forever.
        if (n <= 0)
            break;

        // Partial writes advance through the rest of the report.
        next += n;
        left -= (size_t) n;
    }

    ::close (fd);
}

void installCrashLogHandler()
{
    installCrashHook (writeCrashLog);
}

juce::File crashLogFile()
{
    if (crashLogPath[0] == 0)
        return {};

    return juce::File (juce::String::fromUTF8 (crashLogPath));
}

bool crashLogExists()
{
    return crashLogPath[0] != 0 && crashLogFile().existsAsFile();
}
