// The audio output that the whole-app tests rely on: a private PulseAudio
// daemon with a null sink, reached by JUCE's default device.
#include "app/main_component.h"
#include "tests/app/main_component_test_access.h"

#include "support/child_process.h"
#include "support/null_sink_audio_server.h"
#include "support/temp_folder.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace
{
struct CountingCallback : public juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);

        samples += numSamples;
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::atomic<juce::int64> samples { 0 };
};
} // namespace

TEST (NullSinkAudio, TheDefaultDeviceIsAPrivateNullSinkPacedInRealTime)
{
    const nelvaro::test::TempFolder folder ("nelvaro_null_sink_test");
    {
        nelvaro::test::NullSinkAudioServer server (folder.dir);
        ASSERT_TRUE (server.isRunning()) << server.log();
        server.useInThisProcess();

        juce::AudioDeviceManager manager;
        const auto error = manager.initialise (0, 2, nullptr, true);
        ASSERT_TRUE (error.isEmpty()) << error;
        auto* device = manager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_GE (device->getActiveOutputChannels().countNumberOfSetBits(), 2);
        const double rate = device->getCurrentSampleRate();
        EXPECT_GT (rate, 0.0);

        // Right after the device opens, its thread may wait up to two seconds
        // (the sink starts when its buffer is full); so it may again after an
        // underrun, which a loaded machine causes and after which the ALSA
        // plug-in sets its stream up anew. The device runs once a first second
        // has played.
        CountingCallback callback;
        manager.addAudioCallback (&callback);
        const auto runs = nelvaro::test::waitUntil (std::chrono::seconds (30),
                                                    [&] { return callback.samples.load() >= (juce::int64) rate; });
        ASSERT_TRUE (runs) << "less than a second of audio in 30 s";

        // Paced by the sink's clock: it keeps playing (three more seconds of
        // audio come, however long a loaded machine holds them up), and never
        // faster than that clock.
        const auto startSamples = callback.samples.load();
        const auto start = std::chrono::steady_clock::now();
        const auto target = startSamples + (juce::int64) (3.0 * rate);
        const auto plays =
            nelvaro::test::waitUntil (std::chrono::seconds (60), [&] { return callback.samples.load() >= target; });
        const auto endSamples = callback.samples.load();
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        manager.removeAudioCallback (&callback);

        const double played = (double) (endSamples - startSamples) / rate;
        EXPECT_TRUE (plays) << "the device stalled: " << played << " s of audio in " << seconds << " s";
        EXPECT_LT (played, 4.0 * seconds) << played << " s of audio in " << seconds << " s";
    }
}

// The application opens the device with blocks of 2,048 frames: four of them
// (186 ms) keep playing through the waits of a busy machine.
TEST (NullSinkAudio, TheApplicationOpensTheDeviceWithLongBlocks)
{
    const nelvaro::test::TempFolder folder ("nelvaro_null_sink_test");
    nelvaro::test::NullSinkAudioServer server (folder.dir);
    ASSERT_TRUE (server.isRunning()) << server.log();
    server.useInThisProcess();

    MainComponent main;
    auto* device = MainComponentTestAccess::deviceManager (main).getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), MainComponent::audioBlockFrames);
    EXPECT_EQ (MainComponent::audioBlockFrames, 2048);
}
