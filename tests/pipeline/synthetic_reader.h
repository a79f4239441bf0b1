#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>

namespace nelvaro::test {

// A decoder with any rate, channel count and declared length, whose audio
// really ends at realLength: reads past it fail and deliver zeros there, as
// the framework's MP3 decoder does for its doubled lengths. Sample value of
// frame i, channel c: a slow ramp, never zero inside the real audio.
class SyntheticReader final : public juce::AudioFormatReader
{
public:
    SyntheticReader(double rate, int channels, std::int64_t declaredLength, std::int64_t realLength_)
        : juce::AudioFormatReader(nullptr, "Synthetic"), realLength(realLength_)
    {
        sampleRate = rate;
        numChannels = static_cast<unsigned int>(channels);
        lengthInSamples = declaredLength;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    static float value(std::int64_t frame, int channel)
    {
        return 0.25f + 0.5f * static_cast<float>((frame * 7 + channel * 1000) % 1000) / 1000.0f;
    }

    bool readSamples(int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        bool ok = true;
        for (int c = 0; c < numDest; ++c)
        {
            if (dest[c] == nullptr)
                continue;
            auto* out = reinterpret_cast<float*>(dest[c]) + offset;
            for (int i = 0; i < num; ++i)
            {
                const std::int64_t f = start + i;
                out[i] = f < realLength ? value(f, c) : 0.0f;
            }
        }
        if (start + num > realLength)
            ok = false;
        return ok;
    }

    std::int64_t realLength;
};

} // namespace nelvaro::test
