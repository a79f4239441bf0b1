#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>

namespace nelvaro {

// Fills an engine's input hop with `count` samples of a channel from a frame
// on, then zeros up to the hop's size.
inline void fillHop(Eigen::VectorXf& hop, const juce::AudioBuffer<float>& audio, int channel, std::int64_t frame,
                    int count)
{
    float* out = hop.data();
    const int n = std::max(0, count);
    if (n > 0)
        std::copy_n(audio.getReadPointer(channel) + frame, n, out);
    std::fill(out + n, out + hop.size(), 0.0f);
}

} // namespace nelvaro
