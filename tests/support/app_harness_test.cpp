// The whole-application harness itself: what the application sees of its
// environment, its private single-instance locks, and screenshots.
#include "support/app_harness.h"

#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace nelvaro::test {
namespace {

// Reads the child's environment from /proc, where entries are NUL-separated NAME=value strings.
// Entries without '=' are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> environmentOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> env;
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (const auto eq = entry.find('='); eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    return env;
}

// Returns the target of the mount namespace link; two processes share a namespace when their
// targets match. Gives an empty string when the link cannot be read.
std::string mountNamespace(const std::string& pid)
{
    char buffer[128] = {};
    const auto n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

using HarnessAppTest = AppTest;

TEST_F(HarnessAppTest, ApplicationGetsPrivateFoldersAndItsOwnInstanceLocks)
{
    WindowId window = 0;
    auto* app = startFirstInstance({}, window, {"NELVARO_HARNESS_PROBE=1"});
    ASSERT_NE(app, nullptr) << "no window appeared";

    const auto env = environmentOf(app->process->processId());
    // The trailing slash stops a sibling folder whose name begins with the same text from passing
    // the prefix check.
    const std::string inside = folder.path() + "/";
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"})
    {
        ASSERT_EQ(env.count(name), 1u) << name;
        // rfind from position 0 only checks whether the value starts with the prefix.
        EXPECT_EQ(env.at(name).rfind(inside, 0), 0u) << name << "=" << env.at(name);
        EXPECT_TRUE(juce::File(env.at(name)).isDirectory()) << name;
    }
    EXPECT_EQ(env.at("DISPLAY"), screen->displayName());
    EXPECT_EQ(env.at("NELVARO_HARNESS_PROBE"), "1");

    // The application's single-instance locks lie in the test's own runtime
    // and data folders, and the application holds them.
    const std::vector<juce::File> locks = {
        folder.file("runtime/nelvaro-instance.lock"),
        folder.file("home/.local/share/Corvane/Nelvaro")
            .getChildFile("instance-" + juce::File::createLegalFileName(juce::SystemStats::getComputerName())
                          + ".lock")};
    for (const auto& lock : locks)
    {
        SCOPED_TRACE(lock.getFullPathName());
        FileLock probe;
        // Answers heldElsewhere only because another process holds the lock, which shows that the
        // running application took it inside the test's folders.
        EXPECT_EQ(probe.tryLock(lock), FileLock::Outcome::heldElsewhere);
    }

    // Skipped when no private namespace was entered, since this process may then share process 1's
    // namespace.
    if (privateMounts)
    {
        // What the test mounts, only this test process and its children see.
        EXPECT_NE(mountNamespace("self"), mountNamespace("1"));
        // The child inherits its namespace from the test process that started it.
        EXPECT_EQ(mountNamespace(std::to_string(app->process->processId())), mountNamespace("self"));
    }

    closeAndExpectCleanExit(*app, window);
}

TEST_F(HarnessAppTest, ScreenshotIsAPngOfTheWholeScreen)
{
    WindowId window = 0;
    auto* app = startFirstInstance({}, window);
    ASSERT_NE(app, nullptr) << "no window appeared";
    const auto g = screen->geometry(window);
    ASSERT_TRUE(screen->waitUntilPainted(g));

    const auto png = folder.file("shot.png");
    ASSERT_TRUE(screen->screenshot(png));
    const auto image = juce::ImageFileFormat::loadFrom(png);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), screen->width());
    EXPECT_EQ(image.getHeight(), screen->height());
    // Only the RGB bits are compared: the mask drops the image's alpha, and pixelAt's value
    // carries none.
    EXPECT_EQ(image.getPixelAt(g.centreX(), g.centreY()).getARGB() & 0xffffffu, screen->pixelAt(g.centreX(), g.centreY()));
    // One pixel above and to the left of the window lies outside it and is expected to be black.
    EXPECT_EQ(image.getPixelAt(g.x - 1, g.y - 1).getARGB() & 0xffffffu, 0u); // the bare root window

    closeAndExpectCleanExit(*app, window);
}

} // namespace
} // namespace nelvaro::test
