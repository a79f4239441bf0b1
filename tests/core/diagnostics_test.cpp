/*
 * Tests the diagnostic log: log_diagnostic writes each line to standard error until
 * set_diagnostic_sink installs a callback, which then gets the line without its newline. Setting a
 * sink returns the previous one, and an empty sink restores standard error. CapturedDiagnostics is
 * checked to collect whole lines from several threads and to put the earlier sink back when it
 * ends.
 */
#include "core/diagnostics.h"
#include "support/captured_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nelvaro {
namespace {

TEST(Diagnostics, GoToStandardErrorUnlessASinkIsSet)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log_diagnostic("first");
    std::string seen;
    DiagnosticSink previous = set_diagnostic_sink([&](const std::string& line) { seen += line + "|"; });
    // No sink was set before, so the returned one is empty.
    EXPECT_FALSE(previous);
    log_diagnostic("second");
    log_diagnostic("third");
    // The sink being replaced is the lambda above, so the returned one is non-empty.
    EXPECT_TRUE(set_diagnostic_sink({})); // back to standard error
    log_diagnostic("fourth");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first\nfourth\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(seen, "second|third|");
}

TEST(Diagnostics, CaptureTakesWholeLinesFromEveryThreadAndRestoresTheSinkBefore)
{
    std::string outer;
    set_diagnostic_sink([&](const std::string& line) { outer += line + "\n"; });
    {
        test::CapturedDiagnostics captured;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    log_diagnostic("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (auto& thread : threads)
            thread.join();

        const std::string text = captured.text();
        std::size_t lines = 0;
        // Every line must end in a newline and start with "thread ", so no two threads' lines are
        // mixed; 4 threads times 200 lines gives 800.
        for (std::size_t start = 0; start < text.size(); ++lines)
        {
            const std::size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(text.compare(start, 7, "thread "), 0) << text.substr(start, end - start);
            start = end + 1;
        }
        EXPECT_EQ(lines, 800u);
    }
    log_diagnostic("after");
    // Once the capture ends, the outer sink receives lines again, and none of the 800 reached it.
    EXPECT_EQ(outer, "after\n");
    // Clears the sink, whose lambda refers to the local outer, before the test returns.
    set_diagnostic_sink({});
}

TEST(Diagnostics, ASinkMayLogItself)
{
    std::vector<std::string> seen;
    // Logging from inside the sink reaches the same sink, after the line that caused it.
    set_diagnostic_sink([&](const std::string& line) {
        seen.push_back(line);
        if (line == "outer")
            log_diagnostic("inner");
    });
    log_diagnostic("outer");
    set_diagnostic_sink({});
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

} // namespace
} // namespace nelvaro
