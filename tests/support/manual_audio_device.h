/*
 * Provides a scripted audio device for tests. ManualAudioDeviceType hands out a ManualAudioDevice
 * only for the name "Manual Output" and keeps a pointer to it in lastCreated, so the test can
 * reach the device the manager opened. The device stores the manager's callback under
 * callbackLock, and pull calls that callback under the same lock. A stop made from another thread
 * therefore waits for a block in progress, and a pull after stop yields silence. Rate and block
 * size are fixed at construction, and output is always two channels.
 */
#pragma once

// An audio device type for tests whose one output device calls its callback
// only when the test says so: the test plays the part of the device thread,
// block by block, on its own thread. Give it to a juce::AudioDeviceManager
// before initialising it (then it is the only type the manager knows); with
// hasDevice false the type offers no device at all.

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace nelvaro::test {

class ManualAudioDevice : public juce::AudioIODevice
{
public:
    ManualAudioDevice(double rate, int blockSize)
        : juce::AudioIODevice("Manual Output", "Manual"),
          sampleRate(rate),
          bufferSize(blockSize)
    {
    }

    // Closing on destruction makes stop tell any attached callback that the device stopped.
    ~ManualAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"Left", "Right"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {sampleRate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }

    // The requested channels, rate and block size are ignored; the device always runs at its
    // constructor values.
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        // The callback is prepared before it is published under the lock, so no pull can reach it
        // unprepared.
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart(this);
        const juce::ScopedLock lock(callbackLock);
        callback = newCallback;
    }

    void stop() override
    {
        juce::AudioIODeviceCallback* old = nullptr;
        {
            const juce::ScopedLock lock(callbackLock);
            old = callback;
            callback = nullptr;
        }
        // Notified outside the lock, after the pointer is cleared, so a pull cannot run the
        // callback while it stops.
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    // 3 is binary 11, marking channels 0 and 1 (Left and Right) as active.
    juce::BigInteger getActiveOutputChannels() const override { return juce::BigInteger(3); }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // Pulls `blocks` blocks as the device thread would and returns them.
    juce::AudioBuffer<float> pull(int blocks)
    {
        // One slot per block: for 4 blocks of 512, each channel holds 2048 samples, and block b
        // lands at offset b * 512.
        juce::AudioBuffer<float> out(2, blocks * bufferSize);
        out.clear();
        juce::AudioBuffer<float> block(2, bufferSize);
        for (int b = 0; b < blocks; ++b)
        {
            // Cleared on every pass, so a block stays silent when no callback is attached and
            // leaves nothing from the previous block.
            block.clear();
            {
                const juce::ScopedLock lock(callbackLock);
                // No input channels are passed: nullptr with a count of 0.
                if (callback != nullptr)
                    callback->audioDeviceIOCallbackWithContext(nullptr, 0, block.getArrayOfWritePointers(), 2,
                                                               bufferSize, {});
            }
            for (int c = 0; c < 2; ++c)
                out.copyFrom(c, b * bufferSize, block, c, 0, bufferSize);
        }
        return out;
    }

    const double sampleRate;
    const int bufferSize;

private:
    juce::CriticalSection callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    bool opened = false;
};

class ManualAudioDeviceType : public juce::AudioIODeviceType
{
public:
    ManualAudioDeviceType(bool offersDevice, double rate = 44100.0, int blockSize = 512)
        : juce::AudioIODeviceType("Manual"),
          hasDevice(offersDevice),
          sampleRate(rate),
          bufferSize(blockSize)
    {
    }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        // The single device appears only among output names, and only when hasDevice is set.
        return (hasDevice && !wantInputNames) ? juce::StringArray{"Manual Output"} : juce::StringArray{};
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        // Any non-null device counts as index 0, since this type offers at most one device.
        return (device != nullptr && !asInput && hasDevice) ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }

    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName, const juce::String&) override
    {
        // The name must match exactly; anything else, or hasDevice being false, gives no device.
        if (!hasDevice || outputDeviceName != "Manual Output")
            return nullptr;
        auto* device = new ManualAudioDevice(sampleRate, bufferSize);
        lastCreated = device;
        return device;
    }

    // The device the manager opened last (owned by the manager).
    ManualAudioDevice* lastCreated = nullptr;

private:
    const bool hasDevice;
    const double sampleRate;
    const int bufferSize;
};

} // namespace nelvaro::test
