// The crash log, end to end: child processes prepare the crash handling as
// the application's start-up does and then really crash (each fatal signal,
// an unhandled exception on a worker thread, a stack overflow); the parent
// reads the file they leave. Every child is a fresh run of this test binary,
// so it prepares its own crash log exactly once, before any thread of its own
// exists.
#include "app/crash_log.h"
#include "platform/crash_signals.h"
#include "platform/user_data_folder.h"
#include "support/allocation_counter.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
enum class Crash
{
    segmentationFault,
    busError,
    divisionByZero,
    illegalInstruction,
    abortCall,
    unhandledException,
    stackOverflow,
    // On a thread of its own (with the alternate signal stack that the
    // application's threads make).
    segmentationFaultOnWorker,
    stackOverflowOnWorker,
    // A second crash on another thread while the first one's hook writes.
    segmentationFaultWhileWriting,
    abortWhileWriting,
    exceptionWhileWriting,
    // The hook itself crashes after it has written the log.
    crashInsideTheHookAfterAbort,
    crashInsideTheHookAfterException
};

volatile int stackDepthLimit = -1;

int recurseForever (int depth)
{
    volatile char frame[4096];
    frame[0] = (char) depth;

    if (depth == stackDepthLimit)
        return 0;

    return recurseForever (depth + 1) + frame[0];
}

[[noreturn]] void segmentationFault()
{
    // A write to a page that may not be touched (not to null, which the
    // undefined-behaviour sanitizer would report instead).
    auto* page = static_cast<volatile int*> (mmap (nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    *page = 1;
    std::_Exit (97);
}

// Hooks that stand in for the application's own around writeCrashLog.
std::atomic<bool> hookStarted { false };

// Takes its time before it writes, so that a second crash can come in between.
void slowHook (void* signal)
{
    hookStarted.store (true);
    poll (nullptr, 0, 300);
    writeCrashLog (signal);
}

// Writes the log, then crashes itself.
void crashingHook (void* signal)
{
    writeCrashLog (signal);
    segmentationFault();
}

[[noreturn]] void crashNow (Crash kind, const juce::File& scratchFolder)
{
    switch (kind)
    {
        case Crash::segmentationFault:
        case Crash::crashInsideTheHookAfterAbort:
            if (kind == Crash::crashInsideTheHookAfterAbort)
                std::abort();

            segmentationFault();
        case Crash::busError:
        {
            // A mapped page past the end of an empty file.
            const auto path = scratchFolder.getChildFile ("empty.bin").getFullPathName();
            const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            auto* page = static_cast<volatile char*> (mmap (nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
            (void) page[0];
            break;
        }
        case Crash::divisionByZero:
        {
            // A real integer division by zero, out of the compiler's sight.
            int divisor = 0, quotient = 1;
            asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(divisor) : "edx");
            break;
        }
        case Crash::illegalInstruction:
            __builtin_trap();
        case Crash::abortCall:
            std::abort();
        case Crash::unhandledException:
        case Crash::crashInsideTheHookAfterException:
            std::thread ([] { throw std::runtime_error ("nobody catches this"); }).join();
            break;
        case Crash::stackOverflow:
            recurseForever (0);
            break;
        case Crash::segmentationFaultOnWorker:
        case Crash::stackOverflowOnWorker:
            std::thread ([kind] {
                const CrashSignalStack signalStack;

                if (kind == Crash::stackOverflowOnWorker)
                    recurseForever (0);

                segmentationFault();
            }).join();
            break;
        case Crash::segmentationFaultWhileWriting:
        case Crash::abortWhileWriting:
        case Crash::exceptionWhileWriting:
        {
            // The second crash comes while the first one's hook is running.
            std::thread second ([kind] {
                while (! hookStarted.load())
                    poll (nullptr, 0, 1);

                if (kind == Crash::abortWhileWriting)
                    std::abort();

                if (kind == Crash::exceptionWhileWriting)
                    throw std::runtime_error ("nobody catches this either");

                segmentationFault();
            });
            segmentationFault();
        }
    }

    std::_Exit (99); // not reached when the crash happened
}

// What a child does: the application's crash-handling start-up, then a crash.
void prepareAndCrash (Crash kind, const juce::File& scratchFolder)
{
    const rlimit noCoreFiles { 0, 0 };
    setrlimit (RLIMIT_CORE, &noCoreFiles);

    prepareCrashLog();
    installCrashLogHandler();

    if (kind == Crash::segmentationFaultWhileWriting || kind == Crash::abortWhileWriting
        || kind == Crash::exceptionWhileWriting)
        installCrashHook (slowHook);

    if (kind == Crash::crashInsideTheHookAfterAbort || kind == Crash::crashInsideTheHookAfterException)
        installCrashHook (crashingHook);

    crashNow (kind, scratchFolder);
}

std::string expectedReport()
{
    auto name = distributionName();

    if (name.isEmpty())
        name = "Unknown OS";

    return "Nelvaro v1.1.0\r\nOS: " + name.toStdString() + "\r\nCRASH DETECTED\r\n";
}

std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock data;

    if (! file.loadFileAsData (data))
        return "<unreadable>";

    return std::string (static_cast<const char*> (data.getData()), data.getSize());
}

const std::pair<const char*, Crash> crashNames[] = {
    { "segmentationFault", Crash::segmentationFault },
    { "busError", Crash::busError },
    { "divisionByZero", Crash::divisionByZero },
    { "illegalInstruction", Crash::illegalInstruction },
    { "abortCall", Crash::abortCall },
    { "unhandledException", Crash::unhandledException },
    { "stackOverflow", Crash::stackOverflow },
    { "segmentationFaultOnWorker", Crash::segmentationFaultOnWorker },
    { "stackOverflowOnWorker", Crash::stackOverflowOnWorker },
    { "segmentationFaultWhileWriting", Crash::segmentationFaultWhileWriting },
    { "abortWhileWriting", Crash::abortWhileWriting },
    { "exceptionWhileWriting", Crash::exceptionWhileWriting },
    { "crashInsideTheHookAfterAbort", Crash::crashInsideTheHookAfterAbort },
    { "crashInsideTheHookAfterException", Crash::crashInsideTheHookAfterException },
};

const char* nameOf (Crash kind)
{
    for (const auto& [name, k] : crashNames)
        if (k == kind)
            return name;
    return "";
}

// How a child ended.
struct ChildEnd
{
    int exitCode = -1; // -1 when a signal ended it
    int signal = 0;    // the signal that ended it, or 0
    std::string standardError;
};

// Every test gets a data folder of its own in XDG_DATA_HOME. Its child
// processes run this test binary afresh, filtered to the running test, with
// NELVARO_CRASH_CHILD naming what to do: the fixture's SetUp then does only
// that, in the environment the parent gave it, and never returns.
//   crash <kind>        prepare as the start-up does, install the handler, crash
//   unprepared          install the handler without the preparation, crash
//   exists              prepare, exit 1 when crashLogExists, else 0
//   finds <file name>   prepare, exit 0 when crashLogExists and the log has that name
//   allocations         prepare, exit 0 when writeCrashLog allocated nothing
class CrashLogTest : public ::testing::Test
{
protected:
    static constexpr const char* actionVariable = "NELVARO_CRASH_CHILD";
    static constexpr const char* folderVariable = "NELVARO_CRASH_TEST_FOLDER";

    void SetUp() override
    {
        if (const auto* action = std::getenv (actionVariable))
            runChildAction (action, juce::File (std::getenv (folderVariable)));

        folder.emplace ("nelvaro_crash_log");

        if (const auto* previous = std::getenv ("XDG_DATA_HOME"))
            previousDataHome = previous;

        useDataHome (folder->file ("data"));
    }

    void TearDown() override
    {
        if (previousDataHome.has_value())
            setenv ("XDG_DATA_HOME", previousDataHome->c_str(), 1);
        else
            unsetenv ("XDG_DATA_HOME");
    }

    [[noreturn]] static void runChildAction (const std::string& action, const juce::File& scratchFolder)
    {
        if (action.rfind ("crash ", 0) == 0)
        {
            for (const auto& [name, kind] : crashNames)
                if (action.substr (6) == name)
                    prepareAndCrash (kind, scratchFolder);
        }
        else if (action == "unprepared")
        {
            // The handler installed, but nothing prepared for it.
            installCrashLogHandler();
            segmentationFault();
        }
        else if (action == "exists")
        {
            prepareCrashLog();
            std::_Exit (crashLogExists() ? 1 : 0);
        }
        else if (action.rfind ("finds ", 0) == 0)
        {
            prepareCrashLog();
            std::_Exit (crashLogExists() && crashLogFile().getFileName().toStdString() == action.substr (6) ? 0 : 1);
        }
        else if (action == "allocations")
        {
            prepareCrashLog();
            nelvaro::test::ScopedAllocationCounter counter;
            writeCrashLog (nullptr);
            std::_Exit (counter.count() == 0 ? 0 : 1);
        }

        std::_Exit (98); // an unknown action
    }

    // Runs the action in a child process (a fresh run of this test binary)
    // and waits for its end.
    ChildEnd inChild (const std::string& action)
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto index = std::to_string (++children);
        const auto errors = folder->file ("child" + index + ".err");

        nelvaro::test::ChildProcess child (
            { "/proc/self/exe", std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name() },
            { std::string (actionVariable) + "=" + action, std::string (folderVariable) + "=" + folder->path() },
            folder->file ("child" + index + ".out"), errors);

        ChildEnd end;

        if (! child.started() || ! child.waitForExit (std::chrono::seconds (60)))
            return end;

        end.exitCode = child.exitCode();
        end.signal = child.terminatingSignal();
        end.standardError = errors.loadFileAsString().toStdString();
        return end;
    }

    // A child that prepares, installs the handler and crashes; it must end by
    // the crash's signal.
    void crashInChild (Crash kind, int signal)
    {
        const auto end = inChild (std::string ("crash ") + nameOf (kind));
        EXPECT_EQ (end.signal, signal) << "exit code " << end.exitCode << "\n" << end.standardError;
    }

    static void useDataHome (const juce::File& dataHome)
    {
        setenv ("XDG_DATA_HOME", dataHome.getFullPathName().toRawUTF8(), 1);
    }

    static juce::File logFileUnder (const juce::File& dataHome)
    {
        return dataHome.getChildFile ("Corvane/Nelvaro/app/crash.log");
    }

    juce::File logFile() const { return logFileUnder (folder->file ("data")); }

    // Made after the child check: a child makes no folder of its own.
    std::optional<nelvaro::test::TempFolder> folder;
    int children = 0;
    std::optional<std::string> previousDataHome;
};

struct CrashCase
{
    const char* name;
    Crash kind;
    int signal;
    const char* standardError; // what the child's standard error must contain
    int otherSignal = 0;       // a second crash's signal, which may end the process instead
};

void PrintTo (const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

class CrashKindTest : public CrashLogTest, public ::testing::WithParamInterface<CrashCase>
{};

const CrashCase crashCases[] = {
    { "SegmentationFault", Crash::segmentationFault, SIGSEGV, "" },
    { "BusError", Crash::busError, SIGBUS, "" },
    { "DivisionByZero", Crash::divisionByZero, SIGFPE, "" },
    { "IllegalInstruction", Crash::illegalInstruction, SIGILL, "" },
    { "Abort", Crash::abortCall, SIGABRT, "" },
    // The runtime's own terminate message still names the exception.
    { "UnhandledException", Crash::unhandledException, SIGABRT,
      "terminate called after throwing an instance of 'std::runtime_error'" },
    { "StackOverflow", Crash::stackOverflow, SIGSEGV, "" },
    { "SegmentationFaultOnAWorkerThread", Crash::segmentationFaultOnWorker, SIGSEGV, "" },
    { "StackOverflowOnAWorkerThread", Crash::stackOverflowOnWorker, SIGSEGV, "" },
    // A second crash while the first one's log is being written waits for it.
    { "TwoSegmentationFaultsAtOnce", Crash::segmentationFaultWhileWriting, SIGSEGV, "" },
    { "AnAbortWhileTheLogIsWritten", Crash::abortWhileWriting, SIGSEGV, "", SIGABRT },
    { "AnExceptionWhileTheLogIsWritten", Crash::exceptionWhileWriting, SIGSEGV, "", SIGABRT },
    // A crash inside the hook ends the process at once, by that crash.
    { "CrashInsideTheHookAfterAnAbort", Crash::crashInsideTheHookAfterAbort, SIGSEGV, "" },
    { "CrashInsideTheHookAfterAnException", Crash::crashInsideTheHookAfterException, SIGSEGV, "" },
};
} // namespace

TEST_P (CrashKindTest, LeavesExactlyTheReportAndEndsWithTheSignal)
{
    const auto& c = GetParam();
    ASSERT_FALSE (logFile().exists());

    const auto end = inChild (std::string ("crash ") + nameOf (c.kind));
    EXPECT_TRUE (end.signal == c.signal || (c.otherSignal != 0 && end.signal == c.otherSignal))
        << "signal " << end.signal << ", exit code " << end.exitCode << "\n"
        << end.standardError;
    EXPECT_NE (end.standardError.find (c.standardError), std::string::npos) << end.standardError;

    EXPECT_EQ (bytesOf (logFile()), expectedReport());
}

INSTANTIATE_TEST_SUITE_P (CrashLog, CrashKindTest, ::testing::ValuesIn (crashCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (CrashLogTest, EachCrashReplacesTheEarlierLog)
{
    // A longer log from an earlier crash, as another version might have left.
    ASSERT_TRUE (logFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (logFile().replaceWithText (juce::String::repeatedString ("earlier report\r\n", 20)));

    crashInChild (Crash::segmentationFault, SIGSEGV);
    EXPECT_EQ (bytesOf (logFile()), expectedReport());

    crashInChild (Crash::abortCall, SIGABRT);
    EXPECT_EQ (bytesOf (logFile()), expectedReport()); // one report, never two
}

TEST_F (CrashLogTest, BeforeThePreparationACrashWritesNothing)
{
    const auto end = inChild ("unprepared");
    EXPECT_EQ (end.signal, SIGSEGV) << "exit code " << end.exitCode << "\n" << end.standardError;
    EXPECT_FALSE (logFile().getParentDirectory().exists());
}

TEST_F (CrashLogTest, ExistsOnlyAsAFileAndReadersFindWhatTheHandlerWrote)
{
    // No log yet.
    EXPECT_EQ (inChild ("exists").exitCode, 0);

    // A folder named crash.log: no log, and a crash leaves the folder alone.
    ASSERT_TRUE (logFile().createDirectory());
    EXPECT_EQ (inChild ("exists").exitCode, 0);
    crashInChild (Crash::segmentationFault, SIGSEGV);
    EXPECT_TRUE (logFile().isDirectory());
    ASSERT_TRUE (logFile().deleteRecursively());

    // After a crash the next start finds the log.
    crashInChild (Crash::abortCall, SIGABRT);
    EXPECT_EQ (inChild ("exists").exitCode, 1);
}

TEST_F (CrashLogTest, LongPathsAreCutAfter511BytesForHandlerAndReadersAlike)
{
    // A data folder whose crash-log path has exactly `length` bytes.
    const auto dataHomeFor = [this] (int length) {
        const int suffix = (int) std::strlen ("/Corvane/Nelvaro/app/crash.log");
        auto dataHome = folder->file (juce::String (length));
        int left = length - suffix - dataHome.getFullPathName().length();

        while (left > 0)
        {
            const int part = juce::jmin (200, left - 1);
            dataHome = dataHome.getChildFile (juce::String::repeatedString ("p", juce::jmax (1, part)));
            left = length - suffix - dataHome.getFullPathName().length();
        }

        return dataHome;
    };

    // 511 bytes: stored whole.
    const auto whole = dataHomeFor (511);
    ASSERT_EQ (logFileUnder (whole).getFullPathName().getNumBytesAsUTF8(), 511u);
    useDataHome (whole);
    crashInChild (Crash::abortCall, SIGABRT);
    EXPECT_EQ (bytesOf (logFileUnder (whole)), expectedReport());
    EXPECT_EQ (inChild ("finds crash.log").exitCode, 0);

    // 512 bytes: cut after byte 511, so handler and readers use "crash.lo".
    const auto cut = dataHomeFor (512);
    ASSERT_EQ (logFileUnder (cut).getFullPathName().getNumBytesAsUTF8(), 512u);
    useDataHome (cut);
    crashInChild (Crash::abortCall, SIGABRT);
    EXPECT_FALSE (logFileUnder (cut).exists());
    EXPECT_EQ (bytesOf (logFileUnder (cut).withFileExtension (".lo")), expectedReport());
    EXPECT_EQ (inChild ("finds crash.lo").exitCode, 0);
}

TEST_F (CrashLogTest, TheHandlerAllocatesNothing)
{
    if (! nelvaro::test::ScopedAllocationCounter::active())
        GTEST_SKIP() << "allocations are not counted in this build";

    EXPECT_EQ (inChild ("allocations").exitCode, 0);
    EXPECT_EQ (bytesOf (logFile()), expectedReport());
}

TEST (CrashLogPath, KeepsAtMost511BytesOfWholeCharacters)
{
    const auto a = [] (int n) { return juce::String::repeatedString ("a", n); };
    const juce::String eAcute = juce::CharPointer_UTF8 ("\xc3\xa9");       // 2 bytes
    const juce::String euro = juce::CharPointer_UTF8 ("\xe2\x82\xac");     // 3 bytes
    const juce::String face = juce::CharPointer_UTF8 ("\xf0\x9f\x98\x80"); // 4 bytes

    const struct
    {
        juce::String path;
        size_t storedBytes;
    } cases[] = {
        { "/" + a (510), 511 },
        { "/" + a (511), 511 },
        { "/" + a (600), 511 },
        { "/" + a (508) + eAcute + "b", 511 }, // the character ends at byte 511
        { "/" + a (509) + eAcute + "b", 510 }, // it would straddle the cut
        { "/" + a (508) + euro, 509 },
        { "/" + a (507) + face, 508 },
        { "/" + a (506) + face + "b", 511 },
        { "", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path.getNumBytesAsUTF8());
        char stored[crashLogPathCapacity];
        std::memset (stored, 'x', sizeof (stored));
        storeCrashLogPath (c.path, stored);

        EXPECT_EQ (std::string (c.path.toRawUTF8(), c.storedBytes), std::string (stored, c.storedBytes));

        for (size_t i = c.storedBytes; i < sizeof (stored); ++i)
            ASSERT_EQ (stored[i], 0) << i;

        // Read back as UTF-8, the path names a prefix of the original.
        EXPECT_TRUE (c.path.startsWith (juce::String::fromUTF8 (stored)));
    }
}

TEST (CrashReport, IsThreeCrLfLinesAndFallsBackToItsZeroTerminatedLength)
{
    char text[crashReportCapacity];

    const auto unknown = formatCrashReport ("Unknown OS", text);
    EXPECT_EQ (std::string (text, (size_t) unknown), "Nelvaro v1.1.0\r\nOS: Unknown OS\r\nCRASH DETECTED\r\n");

    // A name too long for the buffer: the report is cut at 1,023 bytes.
    const std::string longName (2000, 'n');
    EXPECT_EQ (formatCrashReport (longName.c_str(), text), 1023);
    EXPECT_EQ (std::string (text), "Nelvaro v1.1.0\r\nOS: " + longName.substr (0, 1023 - 20));
}

TEST (OsRelease, PrettyNameTable)
{
    const struct
    {
        const char* text;
        const char* name;
    } cases[] = {
        { "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
          "Debian GNU/Linux 12 (bookworm)" },
        { "PRETTY_NAME='Single quoted \\ stays'\n", "Single quoted \\ stays" },
        { "PRETTY_NAME=Unquoted\n", "Unquoted" },
        { "PRETTY_NAME=\"Escaped \\\"quote\\\" \\$ \\\\ \\` done\"", "Escaped \"quote\" $ \\ ` done" },
        { "# PRETTY_NAME=\"comment\"\nNAME=Only\n", "" },
        { "PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second" },
        { "PRETTY_NAME=\"\"\n", "" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (prettyNameFromOsRelease (c.text), juce::String (c.name)) << c.text;
}

TEST (UserDataFolder, FollowsTheXdgConvention)
{
    const auto keep = [] (const char* name) -> std::optional<std::string> {
        if (const auto* v = std::getenv (name))
            return std::string (v);
        return std::nullopt;
    };
    const auto restore = [] (const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv (name, value->c_str(), 1);
        else
            unsetenv (name);
    };
    const auto dataHome = keep ("XDG_DATA_HOME");
    const auto home = keep ("HOME");

    setenv ("HOME", "/home/someone", 1);

    setenv ("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ (userDataFolder(), juce::File ("/srv/data"));
    EXPECT_EQ (getAppDataFolder(), juce::File ("/srv/data/Corvane/Nelvaro"));

    setenv ("XDG_DATA_HOME", "", 1);
    EXPECT_EQ (userDataFolder(), juce::File ("/home/someone/.local/share"));

    setenv ("XDG_DATA_HOME", "relative/data", 1); // invalid: ignored
    EXPECT_EQ (userDataFolder(), juce::File ("/home/someone/.local/share"));

    unsetenv ("XDG_DATA_HOME");
    EXPECT_EQ (userDataFolder(), juce::File ("/home/someone/.local/share"));

    restore ("XDG_DATA_HOME", dataHome);
    restore ("HOME", home);
}
