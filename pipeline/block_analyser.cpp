/*
 * Turns a block of multi-channel audio into one ParameterSet by running the controller's
 * prediction on each channel and averaging the results. Input at a rate other than
 * networkSampleRate is resampled into a networkBlockSize buffer first, so the input block length
 * scales with the rate. Blocks shorter than the full length are zero-padded in a buffer that is
 * reused across calls.
 */
#include "pipeline/block_analyser.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nelvaro {

BlockAnalyser::BlockAnalyser(std::unique_ptr<IController> controller_, int sampleRate_)
    : controller(std::move(controller_)),
      sampleRate(sampleRate_),
      needsResampling(sampleRate_ != networkSampleRate),
      resampler(sampleRate_),
      block(networkBlockSize, 0.0f)
{
    if (controller == nullptr)
        throw std::invalid_argument("BlockAnalyser: no controller");
    if (sampleRate <= 0)
        throw std::invalid_argument("BlockAnalyser: invalid sample rate");
}

BlockAnalyser::~BlockAnalyser() = default;

int BlockAnalyser::analysisBlockLength(int rate)
{
    if (rate == networkSampleRate)
        return networkBlockSize;
    // Rounding up keeps the resampled length at or above 262,144. For example, 48000 Hz gives
    // 285,326.8, which becomes 285,327.
    return static_cast<int>(std::ceil(static_cast<double>(rate) * 262144.0 / 44100.0));
}

int BlockAnalyser::analysisBlockLength() const
{
    return analysisBlockLength(sampleRate);
}

ParameterSet BlockAnalyser::analyseChannel(const float* samples, float inputGainDb)
{
    // The state is reset before every channel, so no channel's prediction depends on the one
    // before it.
    controller->reset_state();
    if (!needsResampling)
        return controller->predict(samples, 1, inputGainDb);
    // n / rateRatio is never below 262,144 for this block length, so the
    // resampler fills the whole block.
    resampler.process(samples, analysisBlockLength(), block.data(), networkBlockSize);
    return controller->predict(block.data(), 1, inputGainDb);
}

ParameterSet BlockAnalyser::analyseBlock(const float* const* channels, int numChannels, float inputGainDb)
{
    return analyseBlock(channels, numChannels, analysisBlockLength(), inputGainDb);
}

ParameterSet BlockAnalyser::analyseBlock(const float* const* channels, int numChannels, int numFrames,
                                         float inputGainDb)
{
    if (numChannels < 1)
        throw std::invalid_argument("BlockAnalyser: no channels");
    const int length = analysisBlockLength();
    // A negative count becomes 0, which sends a block made entirely of padding.
    numFrames = std::clamp(numFrames, 0, length);
    const auto samplesOf = [&](int c) -> const float* {
        if (numFrames == length)
            return channels[c];
        padded.resize(static_cast<std::size_t>(length), 0.0f);
        std::copy(channels[c], channels[c] + numFrames, padded.begin());
        // Only the tail left over from a longer earlier fill needs zeroing; the rest is still zero
        // from resize. For example, a fill of 1000 frames followed by one of 600 clears positions
        // 600 to 999.
        if (paddedFilled > numFrames)
            std::fill(padded.begin() + numFrames, padded.begin() + paddedFilled, 0.0f);
        paddedFilled = numFrames;
        return padded.data();
    };
    ParameterSet sum = analyseChannel(samplesOf(0), inputGainDb);
    if (numChannels == 1)
        return sum;
    for (int c = 1; c < numChannels; ++c)
    {
        const ParameterSet p = analyseChannel(samplesOf(c), inputGainDb);
        for (std::size_t k = 0; k < num_parameters; ++k)
            sum.as_array()[k] += p.as_array()[k];
    }
    // The per-parameter sum divided by the channel count gives the mean over channels.
    const float f = 1.0f / static_cast<float>(numChannels);
    for (std::size_t k = 0; k < num_parameters; ++k)
        sum.as_array()[k] *= f;
    return sum;
}

} // namespace nelvaro
