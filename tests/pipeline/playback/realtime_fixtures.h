#pragma once

// Small WAV fixtures and helpers for the realtime source's tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "core/parameter_set.h"
#include "core/engine_test_support.h"
#include "support/temp_folder.h"
#include "pipeline/analysis/process_result.h"
#include "pipeline/files/wav_file_writer.h"
#include "pipeline/playback/realtime_source.h"

namespace nelvaro::test {

// Deterministic noise in [-0.5, 0.5) quantised to 16 bits, so that a WAV
// round trip returns it exactly. Channel c of frame n.
inline float fixtureSample(int channel, int frame)
{
    std::uint32_t x = static_cast<std::uint32_t>(frame) * 2654435761u + static_cast<std::uint32_t>(channel) * 40503u
                    + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    const int value = static_cast<int>(x % 32768u) - 16384; // -16384..16383
    return static_cast<float>(value) / 32768.0f;
}

// Writes a 16-bit WAV of fixtureSample() frames and returns the result that
// the analysis would deliver for it.
inline ProcessResult writeFixture(const juce::File& file, int channels, int frames, int sampleRate,
                                  ParameterTimeline timeline)
{
    {
        WavFileWriter writer(file.getFullPathName().toStdString(), channels, sampleRate);
        std::vector<float> interleaved(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
        for (int n = 0; n < frames; ++n)
            for (int c = 0; c < channels; ++c)
                interleaved[static_cast<std::size_t>(n) * channels + c] = fixtureSample(c, n);
        writer.writeInterleaved(interleaved.data(), frames);
    }
    ProcessResult result;
    result.wavPath = file.getFullPathName().toStdString();
    result.timeline = std::move(timeline);
    result.numChannels = channels;
    result.sampleRate = sampleRate;
    result.numSamples = frames;
    return result;
}

// A set under which every band gain stays at 0 dB: the engine only delays.
inline ParameterSet transparentSet()
{
    return nelvaro::test::unity_set();
}

// A set that expands hard around the fixture's band levels, so that the
// threshold (and the strength offset) audibly changes the output.
inline ParameterSet activeSet(float noiseDb = 15.0f)
{
    ParameterSet set;
    set.noise_profile_db.fill(noiseDb);
    set.attack_ms = 5.0f;
    set.release_ms = 5.0f;
    set.knee_db = 6.0f;
    set.threshold_db = 0.0f;
    set.ratio = 4.0f;
    set.output_gain_db = 0.0f;
    return set;
}

// A 16-bit WAV read back completely; channels == 0 when it cannot be read.
struct WavContent
{
    int channels = 0;
    int sampleRate = 0;
    std::int64_t frames = 0;
    juce::AudioBuffer<float> audio;
};

inline WavContent readWav(const juce::File& file)
{
    WavContent content;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return content;
    content.channels = static_cast<int>(reader->numChannels);
    content.sampleRate = static_cast<int>(reader->sampleRate);
    content.frames = reader->lengthInSamples;
    content.audio.setSize(content.channels, static_cast<int>(content.frames));
    reader->read(&content.audio, 0, static_cast<int>(content.frames), 0, true, true);
    return content;
}

// Plays the source from its current position in blocks of blockSize frames
// into `channels` output channels; returns totalFrames frames per channel.
inline juce::AudioBuffer<float> play(RealtimeNelvaro& source, int channels, int totalFrames, int blockSize)
{
    juce::AudioBuffer<float> out(channels, totalFrames);
    out.clear();
    for (int start = 0; start < totalFrames; start += blockSize)
    {
        const int n = std::min(blockSize, totalFrames - start);
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, start, n));
    }
    return out;
}

} // namespace nelvaro::test
