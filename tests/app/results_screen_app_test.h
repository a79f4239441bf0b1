#pragma once

// A base for the whole-application tests that drive the results screen: the
// application started on a file until its results show, points of its window,
// the framework's save dialog and alerts, and the working copy of the file.
#include "support/app_harness.h"
#include "tests/app/app_test_support.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nelvaro::test
{
class ResultsScreenAppTest : public AppTest
{
protected:
    // How long the analysis of a short file may take on a loaded machine: a
    // guard against a hang.
    static constexpr auto resultsTimeout = std::chrono::seconds (180);

    // Screen coordinates of a point given in the window's own.
    int X (float x) const { return g.x + (int) x; }
    int Y (float y) const { return g.y + (int) y; }

    // The "Save" pill at the bottom left.
    bool showsResults() { return showsResultsScreen (*screen, g); }

    // The save overlay's backdrop darkens the logo text's ground.
    bool showsSaveOverlay() { return screen->pixelAt (X (20), Y (300)) != 0x242628 && ! showsResults(); }

    // Starts the application on the file (extraEnvironment as for
    // startFirstInstance) and waits for the results screen; a click on an
    // empty part of the screen then gives the window the keyboard. Sets app,
    // window and g.
    void startOnResults (const juce::File& input, const std::vector<std::string>& extraEnvironment = {})
    {
        app = startFirstInstance ({ input.getFullPathName().toStdString() }, window, extraEnvironment);
        ASSERT_NE (app, nullptr) << "no window appeared";
        g = screen->geometry (window);
        ASSERT_TRUE (waitUntil (resultsTimeout, [&] { return showsResults(); }))
            << "no results screen\n" + app->standardError();
        screen->click (X (700), Y (150));
    }

    // Waits until a window of that name is up and painted, and a moment more
    // for it to take the keyboard; 0 when none is.
    WindowId waitForWindow (const std::string& name)
    {
        std::vector<WindowId> windows;

        if (! waitUntil (actionTimeout,
                         [&] {
                             windows = screen->windowsNamed (name);
                             return ! windows.empty();
                         })
            || ! screen->waitUntilPainted (screen->geometry (windows.front())))
            return 0;

        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        return windows.front();
    }

    // Clicks "Save" and waits for the save dialog; 0 when it did not come.
    WindowId openSaveDialog()
    {
        screen->click (X (108), Y ((float) g.height - 45));
        return waitForWindow ("Save denoised audio");
    }

    // Clicks "Save", types the target into the dialog's file box and
    // confirms. A target that exists before brings the overwrite question,
    // answered "Overwrite" (after a screenshot of it under that label, when
    // one is given).
    void saveThroughTheDialog (const juce::File& target, const std::string& questionScreenshot = {})
    {
        const bool replaces = target.exists();
        const auto dialog = openSaveDialog();
        ASSERT_NE (dialog, 0u) << "no save dialog";
        const auto d = screen->geometry (dialog);
        screen->click (d.x + d.width / 2, d.y + d.height - 64);
        screen->typeText (target.getFullPathName().toStdString());
        screen->pressKey (XK_Return);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));

        // The first Return may only complete the name in the box.
        if (! screen->windowsNamed ("Save denoised audio").empty())
            screen->pressKey (XK_Return);

        if (replaces)
        {
            ASSERT_NE (waitForWindow ("File already exists"), 0u) << "no overwrite question";

            if (! questionScreenshot.empty())
                screenshot (questionScreenshot);

            screen->pressKey (XK_Return); // "Overwrite"
        }
    }

    // The working copy of the opened file in the application's temp folder;
    // an empty file when there is none.
    juce::File workingCopy()
    {
        for (const auto& f : folder.file ("tmp").findChildFiles (juce::File::findFiles, true, "*.wav"))
            return f;

        return {};
    }

    AppProcess* app = nullptr; // the application last started
    WindowId window = 0;       // its window
    WindowGeometry g;          // where that window is
};
} // namespace nelvaro::test
