/*
 * Helpers for the pipeline tests. They pump the JUCE message loop with a time limit against hangs
 * and build interleaved sine test signals. They write those signals through the framework's WAV,
 * FLAC or AIFF writers and read a file's raw bytes back, with little-endian decoders for
 * inspecting a 16-bit file's header and samples. errorOf turns a thrown std::exception into its
 * message so that tests can compare error text.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "support/temp_folder.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace nelvaro::test {

// Pumps the message loop until pred() holds or the time is up (a guard
// against hangs, not a timing check). Returns pred().
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 60000)
{
    // The deadline is absolute on the millisecond counter: with the counter at 1,000 and the
    // default 60,000 ms, pumping stops once the counter reaches 61,000.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!pred() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    // pred is checked once more, so the result shows the state after the last dispatch, not the
    // state before it.
    return pred();
}

// Delivers every message already posted.
inline void pumpPending()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

// Interleaved test signal: a different sine per channel, amplitude 0.5.
inline std::vector<float> makeSignal(int numChannels, int numFrames, double rate, float amplitude = 0.5f)
{
    std::vector<float> v(static_cast<std::size_t>(numChannels) * static_cast<std::size_t>(numFrames));
    // Channel c gets 220 * (c + 1) Hz, so channel 0 is 220 Hz and channel 1 is 440 Hz, which lets
    // tests tell the channels apart; sample (i, c) is at i * numChannels + c.
    for (int i = 0; i < numFrames; ++i)
        for (int c = 0; c < numChannels; ++c)
            v[static_cast<std::size_t>(i) * numChannels + c] =
                amplitude * static_cast<float>(std::sin(2.0 * 3.141592653589793 * (220.0 * (c + 1)) * i / rate));
    return v;
}

// Writes a file with one of the framework's writers (format by extension:
// .wav 16-bit, .flac 16-bit, .aiff 16-bit).
inline void writeAudioFile(const juce::File& file, const std::vector<float>& interleaved, int numChannels, double rate,
                           int bits = 16)
{
    // The old file is deleted first so that the writer starts from an empty file instead of
    // writing into an existing one.
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".aiff" || ext == ".aif")
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
        stream.get(), rate, static_cast<unsigned>(numChannels), bits, juce::StringPairArray(), 0));
    // If no writer could be made, the unique_ptr still owns the stream and closes it, leaving an
    // empty file.
    if (writer == nullptr)
        return;
    // A successful createWriterFor owns the stream from now on, so it is released here to avoid
    // deleting it twice.
    stream.release();
    const int frames = static_cast<int>(interleaved.size() / static_cast<std::size_t>(numChannels));
    // The buffer has at least one sample so that an empty signal still makes a valid buffer; only
    // `frames` samples are written, so zero frames gives a header with no data.
    juce::AudioBuffer<float> buffer(numChannels, std::max(1, frames));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < numChannels; ++c)
            buffer.setSample(c, i, interleaved[static_cast<std::size_t>(i) * numChannels + c]);
    // The writer is destroyed at the end of this scope, which finishes the file and closes the
    // stream.
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
}

inline std::vector<std::uint8_t> readBytes(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    const auto* p = static_cast<const std::uint8_t*>(block.getData());
    return std::vector<std::uint8_t>(p, p + block.getSize());
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // The first byte is the lowest, so bytes 10 00 00 00 give 16.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8)
        | (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::int16_t sampleAt(const std::vector<std::uint8_t>& b, std::size_t index)
{
    // This reads sample data that is assumed to start at byte 104; index counts 16-bit samples
    // across all channels, so in stereo, index 1 is channel 1 of frame 0.
    return static_cast<std::int16_t>(le16(b, 104 + 2 * index));
}

// The message of what f throws; "" when it throws nothing.
inline std::string errorOf(const std::function<void()>& f)
{
    // Only std::exception is caught; anything else thrown by f propagates to the test.
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

} // namespace nelvaro::test
