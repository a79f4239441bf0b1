/*
 * Predicts parameter sets from blocks. Each channel resets the controller, resamples into the
 * fixed block buffer when the rate differs, and calls predict. Short blocks pass through
 * ZeroPaddedBlock first, and analyseBlock combines the channels' sets with average.
 */
#include "pipeline/analysis/block_analyser.h"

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
    // For 48,000 Hz: 48,000 * 262,144 / 44,100 = 285,326.9..., rounded up to 285,327 so the
    // resampler never runs short of input.
    return static_cast<int>(std::ceil(static_cast<double>(rate) * networkBlockSize / networkSampleRate));
}

int BlockAnalyser::analysisBlockLength() const
{
    return analysisBlockLength(sampleRate);
}

ParameterSet BlockAnalyser::analyseChannel(const float* samples, float inputGainDb)
{
    // The reset makes each channel start from the initial state, so earlier channels do not shape
    // later predictions.
    controller->reset_state();
    // At 44,100 Hz the block length already equals networkBlockSize, so the samples are passed as
    // they are.
    if (!needsResampling)
        return controller->predict(samples, 1, inputGainDb);
    // n / rateRatio is never below 262,144 for this block length, so the
    // resampler fills the whole block.
    resampler.process(samples, analysisBlockLength(), block.data(), networkBlockSize);
    return controller->predict(block.data(), 1, inputGainDb);
}

ParameterSet BlockAnalyser::analyseChannel(const float* samples, int numFrames, float inputGainDb)
{
    const int length = analysisBlockLength();
    if (numFrames >= length)
        return analyseChannel(samples, inputGainDb);
    // A negative numFrames counts as zero and gives an all-silent block.
    return analyseChannel(padded.pad(samples, std::max(numFrames, 0), length), inputGainDb);
}

const float* ZeroPaddedBlock::pad(const float* samples, int n, int length)
{
    // resize zero-fills only new elements and keeps old ones, which is why filled is tracked.
    buffer.resize(static_cast<std::size_t>(length), 0.0f);
    n = std::clamp(n, 0, length);
    std::copy(samples, samples + n, buffer.begin());
    // Only the tail the previous call wrote needs clearing: filled 500 then n 200 zeroes [200,
    // 500).
    if (filled > n)
        std::fill(buffer.begin() + n, buffer.begin() + filled, 0.0f);
    filled = n;
    return buffer.data();
}

ParameterSet BlockAnalyser::analyseBlock(const float* const* channels, int numChannels, float inputGainDb)
{
    if (numChannels < 1)
        throw std::invalid_argument("BlockAnalyser: no channels");
    std::vector<ParameterSet> sets;
    sets.reserve(static_cast<std::size_t>(numChannels));
    for (int c = 0; c < numChannels; ++c)
        sets.push_back(analyseChannel(channels[c], inputGainDb));
    return average(sets.data(), numChannels);
}

ParameterSet BlockAnalyser::average(const ParameterSet* sets, int n)
{
    // Requires n of at least 1, since sets[0] is read first.
    ParameterSet sum = sets[0];
    if (n == 1)
        return sum;
    for (int c = 1; c < n; ++c)
        for (std::size_t k = 0; k < num_parameters; ++k)
            sum.as_array()[k] += sets[c].as_array()[k];
    // A reciprocal multiply, not a division: n = 2 gives f = 0.5.
    const float f = 1.0f / static_cast<float>(n);
    for (std::size_t k = 0; k < num_parameters; ++k)
        sum.as_array()[k] *= f;
    return sum;
}

} // namespace nelvaro
