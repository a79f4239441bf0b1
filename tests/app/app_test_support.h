#pragma once

// Small helpers for the whole-application tests (tests/support/app_harness.h):
// the colours they read off the screen and the recordings they open.
#include "support/x11_screen.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace nelvaro::test
{
// The application's accent colour as the screen shows it (0xRRGGBB): the
// pills, the processing ring, the played part of the bar.
constexpr unsigned long accentRgb = 0xff2055;

// The accent colour or a shade of it (an antialiased edge, a hovered pill).
inline bool isAccent (unsigned long rgb)
{
    return ((rgb >> 16) & 0xff) > 200 && ((rgb >> 8) & 0xff) < 80;
}

// The results screen's "Save" pill at the bottom left of the window.
inline bool showsResultsScreen (XvfbScreen& screen, const WindowGeometry& g)
{
    return screen.pixelAt (g.x + 60, g.y + g.height - 45) == accentRgb;
}

// Writes a 16-bit WAV at 44.1 kHz, replacing any file of that name, a second
// at a time (a recording of an hour needs the memory of one second): for each
// sample of each second, frame (second, sample, values) sets the values of
// its channels. Returns the file; an empty file (with a failure) when it
// cannot be written.
template <typename Frame>
juce::File writeWav (const juce::File& file, int channels, int seconds, Frame&& frame)
{
    constexpr int rate = 44100;
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        stream == nullptr ? nullptr : wav.createWriterFor (stream.get(), rate, (unsigned int) channels, 16, {}, 0));

    if (writer == nullptr)
    {
        ADD_FAILURE() << "cannot write " << file.getFullPathName();
        return {};
    }

    stream.release(); // the writer owns it

    juce::AudioBuffer<float> block (channels, rate);
    std::vector<float> values ((size_t) channels);

    for (int second = 0; second < seconds; ++second)
    {
        for (int i = 0; i < rate; ++i)
        {
            frame (second, i, values.data());

            for (int c = 0; c < channels; ++c)
                block.setSample (c, i, values[(size_t) c]);
        }

        if (! writer->writeFromAudioSampleBuffer (block, 0, rate))
        {
            ADD_FAILURE() << "cannot write " << file.getFullPathName();
            return {};
        }
    }

    return file;
}

// A stereo recording of a 330 Hz tone in noise: the tone loud (0.3) for two
// seconds, then quiet (0.05) for two, the right channel at half the left's
// level, white noise of 0.03 on both; the seed picks the noise.
inline juce::File writeToneInNoise (const juce::File& file, int seconds, juce::int64 seed = 7)
{
    juce::Random random (seed);

    return writeWav (file, 2, seconds, [&random] (int second, int i, float* values) {
        const float tone = (second % 4 < 2 ? 0.3f : 0.05f)
                           * std::sin (juce::MathConstants<float>::twoPi * 330.0f * (float) i / 44100.0f);
        values[0] = tone + 0.03f * (random.nextFloat() * 2.0f - 1.0f);
        values[1] = 0.5f * tone + 0.03f * (random.nextFloat() * 2.0f - 1.0f);
    });
}
} // namespace nelvaro::test
