// The open gate holds another process inside open() until it is released.
#include "support/child_process.h"
#include "support/open_gate.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace nelvaro::test {
namespace {

using namespace std::chrono_literals;

TEST(OpenGateTest, HoldsMatchingOpensOfOtherProcessesUntilReleased)
{
    TempFolder folder;
    // The wildcard ".*" matches only names that start with a dot, so ".held" is held and "after"
    // is not.
    OpenGate gate(folder.dir, ".*");
    if (!gate.isActive())
        GTEST_SKIP() << "holding opens needs the right to administer the system";

    // This process is never held, whatever it opens.
    ASSERT_TRUE(folder.file(".own").replaceWithText("x"));

    // The child opens the hidden file first, then a plain one.
    const auto script = "echo a > '" + folder.path(".held") + "' && echo b > '" + folder.path("after") + "'";
    ChildProcess child({{"sh", "-c", script}, {}, {}, {}, std::nullopt});
    ASSERT_TRUE(gate.waitUntilHeld(20s));
    EXPECT_EQ(gate.heldFile(), folder.file(".held"));
    // The pause gives a child that was not really blocked time to finish and create "after".
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child.isRunning());
    EXPECT_FALSE(folder.file("after").exists());

    gate.release();
    // After release the held open returns, and the second redirect goes on at once because
    // released stays true.
    EXPECT_TRUE(waitUntil(20s, [&] { return !child.isRunning(); }));
    EXPECT_EQ(folder.file("after").loadFileAsString(), "b\n");
}

TEST(OpenGateTest, HoldsOnlyTheOpensOfTheThreadsItIsToldOf)
{
    TempFolder folder;
    // The filter accepts only a process's main thread named "cat". Head's open of "first" and the
    // shell's redirect to "after" fail it and go on.
    OpenGate gate(folder.dir, "*", [](const juce::String& thread, bool main) { return thread == "cat" && main; });
    if (!gate.isActive())
        GTEST_SKIP() << "holding opens needs the right to administer the system";
    ASSERT_TRUE(folder.file("first").replaceWithText("1"));
    ASSERT_TRUE(folder.file("second").replaceWithText("2"));

    // head's open goes on, cat's is held.
    const auto script = "head -c 1 '" + folder.path("first") + "' > /dev/null && cat '" + folder.path("second")
                        + "' > /dev/null && echo done > '" + folder.path("after") + "'";
    ChildProcess child({{"sh", "-c", script}, {}, {}, {}, std::nullopt});
    ASSERT_TRUE(gate.waitUntilHeld(20s));
    // "second" is the file cat opens, so the held open must be cat's, not head's.
    EXPECT_EQ(gate.heldFile(), folder.file("second"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child.isRunning());

    gate.release();
    EXPECT_TRUE(waitUntil(20s, [&] { return !child.isRunning(); }));
    // "after" exists only if the shell got past cat, which shows the hold ended.
    EXPECT_TRUE(folder.file("after").existsAsFile());
}

} // namespace
} // namespace nelvaro::test
