#pragma once

#include "core/controller.h"
#include "core/parameter_set.h"
#include "pipeline/analysis/analysis_resampler.h"

#include <memory>
#include <vector>

namespace nelvaro {

// Turns one block of the working copy, all channels of it, into one parameter
// set: each channel is brought to 44,100 Hz and 262,144 samples, predicted on
// its own from the controller's initial state, and the channels' predictions
// are averaged value by value.
// A block-length buffer for a short block: its samples, then silence.
class ZeroPaddedBlock
{
public:
    // samples[0, n) followed by zeros up to length; valid until the next call.
    const float* pad(const float* samples, int n, int length);

private:
    std::vector<float> buffer;
    int filled = 0; // leading samples that may be non-zero
};

class BlockAnalyser
{
public:
    // The network's input length in samples at 44,100 Hz.
    static constexpr int networkBlockSize = model_input_size;   // 262,144
    static constexpr int networkSampleRate = model_sample_rate; // 44,100

    BlockAnalyser(std::unique_ptr<IController> controller, int sampleRate);
    ~BlockAnalyser();

    BlockAnalyser(const BlockAnalyser&) = delete;
    BlockAnalyser& operator=(const BlockAnalyser&) = delete;

    // Frames of the working copy that make one block: 262,144 at 44,100 Hz,
    // else ceil(sampleRate * 262,144 / 44,100) (285,327 at 48,000 Hz).
    int analysisBlockLength() const;
    static int analysisBlockLength(int sampleRate);

    // channels: numChannels (at least 1) pointers to analysisBlockLength()
    // samples each. Returns the mean of the channels' predictions.
    ParameterSet analyseBlock(const float* const* channels, int numChannels, float inputGainDb);

    // The controller's prediction for one channel's block of
    // analysisBlockLength() samples, from the controller's initial state.
    ParameterSet analyseChannel(const float* samples, float inputGainDb);

    // The same for a block of which only the first numFrames samples are
    // given; the rest of the block is silence, padded here, so that a short
    // block needs no full-length buffer of its own.
    ParameterSet analyseChannel(const float* samples, int numFrames, float inputGainDb);

    // The mean of n channels' predictions as analyseBlock forms it: the sum
    // in channel order times 1.0f / n; one set comes back unchanged.
    static ParameterSet average(const ParameterSet* sets, int n);

    // Whether blocks are resampled, and the resampler, whose state the next
    // analyseChannel continues from.
    bool resamples() const { return needsResampling; }
    AnalysisResampler& getResampler() { return resampler; }

private:
    std::unique_ptr<IController> controller;
    int sampleRate;
    bool needsResampling;
    AnalysisResampler resampler;
    std::vector<float> block;
    ZeroPaddedBlock padded;
};

} // namespace nelvaro
