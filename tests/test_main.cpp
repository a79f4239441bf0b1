// Test entry point: one JUCE GUI initialiser for the whole run, so tests can
// post to and pump the message thread (the main thread). Components are never
// shown, so no display is needed.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
