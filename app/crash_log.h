#pragma once

#include <juce_core/juce_core.h>

// The crash log: when the process dies of a crash, a short text file is left
// in the user's application-data folder, and its presence at the next start
// shows the crash banner. Everything the crash handler needs is prepared at
// start-up into static storage, so that the handler itself allocates nothing
// and calls no framework code: it opens one file by a ready path, writes a
// ready text and closes the file.
//
// The file, "<data folder>/Corvane/Nelvaro/app/crash.log", holds three lines,
// each ended by CR LF:
//   Nelvaro v1.1.0
//   OS: <the distribution's name, or "Unknown OS">
//   CRASH DETECTED
// Each crash replaces the file's content.

inline constexpr int crashLogPathCapacity = 512;
inline constexpr int crashReportCapacity = 1024;

/** The crash-log file's full path in UTF-8: at most its first 511 bytes (cut
    at a whole character), zero bytes after it. Zero until prepareCrashLog. */
extern char crashLogPath[crashLogPathCapacity];

/** The crash report, zero-terminated, and the number of its bytes that the
    handler writes. */
extern char crashReportText[crashReportCapacity];
extern int crashReportLength;

/** The application's folder in the per-user data folder: "Corvane/Nelvaro"
    under it (not created). */
juce::File getAppDataFolder();

/** Fills crashLogPath, crashReportText and crashReportLength and creates the
    crash-log folder. Runs at most once per process (later calls do nothing);
    call it before any other thread of the application exists. Failures are
    silent: without a folder no log is written at crash time. */
void prepareCrashLog();

/** The crash handler: writes the prepared report to the prepared path,
    replacing any earlier log. Async-signal-safe (open, write, close; no heap,
    no lock); does nothing before the preparation. The argument is ignored. */
void writeCrashLog (void*);

/** Makes writeCrashLog run when the process crashes (fatal signal or unhandled
    exception); the process then ends as it would have without it. */
void installCrashLogHandler();

/** Whether the crash-log file exists as a file (false before the preparation
    and when a folder stands at its path). */
bool crashLogExists();

/** The crash-log file, made from crashLogPath read as UTF-8; an empty
    juce::File before the preparation. */
juce::File crashLogFile();

/** Copies path's UTF-8 bytes into destination: at most 511 bytes, cut back to
    the start of a character that would not fit whole, the rest zero. */
void storeCrashLogPath (const juce::String& path, char (&destination)[crashLogPathCapacity]);

/** Formats the report for the given operating-system name into destination
    (cut to 1,023 bytes) and returns the number of bytes it holds. */
int formatCrashReport (const char* operatingSystemName, char (&destination)[crashReportCapacity]);
