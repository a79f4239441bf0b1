#pragma once

// The whole application under test on a private X server.
//
// Derive a fixture from AppTest (name it ...AppTest: CMake gives those suites
// the "xvfb" label) and call AppTest::SetUp() first in your own SetUp. Each
// test gets:
// - its own temporary folder (`folder`), deleted afterwards;
// - its own Xvfb server (`screen`), with the means to find windows, read
//   pixels, click, type, close windows and take screenshots;
// - applications launched with HOME, the XDG_* folders and TMPDIR inside the
//   temporary folder, so nothing of the user's or another test's leaks in
//   (the application's single-instance locks lie in XDG_RUNTIME_DIR and
//   XDG_DATA_HOME, so concurrent tests never see each other's instance), and
//   with their standard output and error in files;
// - when the test process may mount (root), a mount namespace of its own with
//   a private /var/tmp, in which a test may mount small disks
//   (support/small_disk.h).
//
// Screenshots: set NELVARO_SCREENSHOT_DIR to a folder (outside the
// repository) and call screenshot("label"); the PNG is named after the test.

#include "support/child_process.h"
#include "support/temp_folder.h"
#include "support/x11_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro::test {

// Gives this process (and the processes it starts afterwards from the
// calling thread) a mount namespace of its own, so that what it mounts stays
// its own, with an empty tmpfs on /var/tmp (the framework's machine-wide lock
// files live there). Needs the right to mount; returns false, changing
// nothing, when it is missing. Runs once per process; later calls return the
// first result.
bool enterPrivateMountNamespace();

// One run of the application.
struct AppProcess
{
    std::unique_ptr<ChildProcess> process;
    juce::File output, errors; // its standard output and error

    juce::String standardOutput() const { return output.loadFileAsString(); }
    juce::String standardError() const { return errors.loadFileAsString(); }
};

class AppTest : public ::testing::Test
{
protected:
    static constexpr auto startTimeout = std::chrono::seconds(45); // generous: the machine may be loaded
    static constexpr auto actionTimeout = std::chrono::seconds(20);

    void SetUp() override;
    void TearDown() override;

    // The variables every launch adds to the test's environment: DISPLAY,
    // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
    // XDG_RUNTIME_DIR and TMPDIR.
    std::vector<std::string> appEnvironment() const;

    // Starts the application with the arguments; extraEnvironment entries
    // ("NAME=value") override appEnvironment() and the test's own.
    AppProcess& launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {});

    // Starts the first instance and waits for its window; nullptr when no
    // window appeared.
    AppProcess* startFirstInstance(const std::vector<std::string>& args, WindowId& window,
                                   const std::vector<std::string>& extraEnvironment = {});

    // The application's main windows (named "Nelvaro") on the screen.
    std::vector<WindowId> appWindows();

    // Closes the window as a window manager would and expects the
    // application to end with exit code 0, leaving no window. whileQuitting,
    // when set, is called every 20 ms until the application has ended.
    void closeAndExpectCleanExit(AppProcess& app, WindowId w, const std::function<void()>& whileQuitting = {});

    // Saves the screen as <NELVARO_SCREENSHOT_DIR>/<Suite>.<Test>-<label>.png
    // and returns the file; returns an empty file when the variable is unset.
    juce::File screenshot(const std::string& label);

    // A program and its arguments that start the application
    // ({"setpriv", ..., "--"}); empty: the application is started itself.
    std::vector<std::string> launchPrefix;

    TempFolder folder{"nelvaro_app_test"};
    juce::File home; // the application's HOME
    std::unique_ptr<XvfbScreen> screen;
    std::vector<std::unique_ptr<AppProcess>> apps;
    bool privateMounts = false; // enterPrivateMountNamespace succeeded
};

} // namespace nelvaro::test
