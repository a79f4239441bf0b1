// Test entry point: one JUCE GUI initialiser for the whole run, so tests can
// post to and pump the message thread (the main thread). Components are never
// shown, so no display is needed.
#include "app/update_checker.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Without DISPLAY the framework tries ":0.0": keep the off-screen tests
    // away from whatever X server may run there (one that goes away would
    // end this process). The whole-application tests name their own server.
    ::setenv("DISPLAY", ":nelvaro-no-display", 1);
    // No test reaches the maker's host: the update checks of main components
    // and applications that tests start ask a local port where nothing
    // listens, unless a test names a server of its own.
    ::setenv("NELVARO_UPDATE_URL", "http://127.0.0.1:1/nelvaro/latest-version", 0);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const int result = RUN_ALL_TESTS();
    // Update checks that tests left in flight end before the framework goes.
    UpdateCheckWorkers::instance().shutDown(std::chrono::milliseconds(UpdateChecker::defaultTimeoutMs));
    return result;
}
