/*
 * Prepares each whole-application test and starts the application under it. SetUp enters the
 * shared mount namespace once, builds the home, XDG and runtime folders inside the test's
 * temporary folder, and starts an Xvfb server. launch builds each child's arguments and
 * environment from those folders. startFirstInstance and closeAndExpectCleanExit poll the screen's
 * windows and the child's state. TearDown releases the applications before the screen.
 */
#include "support/app_harness.h"

#include <juce_events/juce_events.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>

namespace nelvaro::test {

using namespace std::chrono_literals;

bool enterPrivateMountNamespace()
{
    // The static lambda runs on the first call only, and every later call returns its result, true
    // or false.
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return false;
        // Mounts made from here on stay in this namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        // A fresh 64 MiB tmpfs, writable by all with the sticky bit (mode 1777), covers whatever
        // /var/tmp held.
        return ::mount("nelvaro_test_var_tmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") == 0;
    }();
    return entered;
}

void AppTest::SetUp()
{
    ASSERT_TRUE(juce::File(NELVARO_APP_PATH).existsAsFile()) << NELVARO_APP_PATH;
    privateMounts = enterPrivateMountNamespace();

    home = folder.file("home");
    for (const char* sub : {"home/.config", "home/.local/share", "home/.cache", "home/.local/state", "tmp"})
        ASSERT_TRUE(folder.file(sub).createDirectory()) << sub;
    ASSERT_TRUE(folder.file("runtime").createDirectory());
    ::chmod(folder.path("runtime").c_str(), 0700);

    screen = std::make_unique<XvfbScreen>(folder.dir);
    ASSERT_TRUE(screen->running()) << "could not start Xvfb: " << folder.file("xvfb.err").loadFileAsString();
}

void AppTest::TearDown()
{
    // The applications are released before the server they were shown on.
    apps.clear();
    screen.reset();
}

std::vector<std::string> AppTest::appEnvironment() const
{
    return {"DISPLAY=" + (screen != nullptr ? screen->displayName() : std::string()),
            "HOME=" + home.getFullPathName().toStdString(),
            "XDG_CONFIG_HOME=" + folder.path("home/.config"),
            "XDG_DATA_HOME=" + folder.path("home/.local/share"),
            "XDG_CACHE_HOME=" + folder.path("home/.cache"),
            "XDG_STATE_HOME=" + folder.path("home/.local/state"),
            "XDG_RUNTIME_DIR=" + folder.path("runtime"),
            "TMPDIR=" + folder.path("tmp")};
}

AppProcess& AppTest::launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment)
{
    // The index keeps each launch's files apart: the first launch writes app0.out and app0.err,
    // the second app1.out and app1.err.
    const auto index = juce::String(static_cast<int>(apps.size()));
    auto app = std::make_unique<AppProcess>();
    app->output = folder.file("app" + index + ".out");
    app->errors = folder.file("app" + index + ".err");

    std::vector<std::string> argv = launchPrefix;
    argv.push_back(NELVARO_APP_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    auto environment = appEnvironment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // A later entry for the same variable wins.
    std::vector<std::string> merged;
    // Walking from the back keeps the last entry for each name. With HOME=/a and then HOME=/b,
    // only HOME=/b is kept. merged ends up in reverse order.
    for (auto e = environment.rbegin(); e != environment.rend(); ++e)
    {
        const auto name = e->substr(0, e->find('='));
        bool seen = false;
        for (const auto& m : merged)
            seen = seen || m.substr(0, m.find('=')) == name;
        if (!seen)
            merged.push_back(*e);
    }
    app->process = std::make_unique<ChildProcess>(argv, merged, app->output, app->errors);
    apps.push_back(std::move(app));
    return *apps.back();
}

AppProcess* AppTest::startFirstInstance(const std::vector<std::string>& args, WindowId& window,
                                        const std::vector<std::string>& extraEnvironment)
{
    auto& app = launch(args, extraEnvironment);
    if (!app.process->started())
        return nullptr;

    // The wait also ends when the child exits, so a crash before any window fails at once rather
    // than after startTimeout.
    const bool shown = waitUntil(startTimeout, [&] { return !appWindows().empty() || !app.process->isRunning(); });
    if (!shown || appWindows().empty())
        return nullptr;
    window = appWindows().front();
    return &app;
}

std::vector<WindowId> AppTest::appWindows()
{
    return screen->windowsNamed("Nelvaro");
}

void AppTest::closeAndExpectCleanExit(AppProcess& app, WindowId w, const std::function<void()>& whileQuitting)
{
    const auto g = screen->geometry(w);
    screen->closeWindow(w);

    // The framework may have read the message off the connection already and
    // handles it with the next event that reaches it: keep the pointer moving
    // over the window, as a user's pointer would.
    int nudge = 0;
    const bool quit = waitUntil(actionTimeout, [&] {
        // Every tenth poll moves the pointer to the window's centre, alternating x by one pixel so
        // that each move is a real change: nudge 10 gives centre+1, 20 gives centre, 30 gives
        // centre+1.
        if (++nudge % 10 == 0)
            screen->moveMouse(g.x + g.width / 2 + (nudge / 10) % 2, g.y + g.height / 2);
        if (whileQuitting)
            whileQuitting();
        return !app.process->isRunning();
    });

    ASSERT_TRUE(quit) << "the application did not quit";
    EXPECT_EQ(app.process->exitCode(), 0) << app.standardError();
    EXPECT_TRUE(appWindows().empty());
}

juce::File AppTest::screenshot(const std::string& label)
{
    const char* dir = std::getenv("NELVARO_SCREENSHOT_DIR");
    // An unset or empty variable, or no screen, gives no screenshot and an empty File.
    if (dir == nullptr || *dir == 0 || screen == nullptr)
        return {};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto name = juce::String(info->test_suite_name()) + "." + info->name() + "-" + juce::String(label);
    // Slashes and spaces, as in parameterised test names, become underscores, so the name stays a
    // single file in the folder.
    name = name.replaceCharacters("/ ", "__");
    const auto file = juce::File(juce::String::fromUTF8(dir)).getChildFile(name + ".png");
    return screen->screenshot(file) ? file : juce::File();
}

} // namespace nelvaro::test
