#pragma once

#include "pipeline/aligned_allocator.h"

#include <cstdint>
#include <vector>

namespace nelvaro {

// Converts one channel's block to 44,100 Hz for the analysis: a windowed-sinc
// converter with a 33-tap kernel (sinc of bandwidth `cutoff` under a raised
// cosine reaching zero 16 input samples from the centre). The last 32 input
// samples and the fractional read position carry from one call to the next,
// whatever channel the next call brings.
class AnalysisResampler
{
public:
    explicit AnalysisResampler(int inputRate);
    ~AnalysisResampler();

    // Converts n input samples, continuing from the state of the previous call,
    // into at most capacity outputs; returns the number written:
    // min(capacity, ceil((n + fractionalPosition) / rateRatio)).
    int process(const float* input, int n, float* output, int capacity);

    // What carries from one call to the next: the last 32 input samples and
    // the fractional read position.
    struct State
    {
        std::vector<float> history;
        double fractionalPosition = 0.0;
    };
    State getState() const { return State{historySamples, fractionalPosition}; }
    void setState(const State& state);

    // Moves the state on exactly as process(input, n, output, capacity)
    // would, without computing the output; returns the same count.
    int skip(const float* input, int n, int capacity);

    int getInputRate() const { return inputRate; }
    double getRateRatio() const { return rateRatio; }
    double getCutoff() const { return cutoff; }
    double getFractionalPosition() const { return fractionalPosition; }

    static constexpr int halfTaps = 16;         // taps on either side of the centre
    static constexpr int historyLength = 32;    // input samples kept as left context

private:
    int inputRate;
    int outputRate = 44100;
    double rateRatio;               // input samples per output sample
    double cutoff;                  // normalised cutoff of the kernel
    double fractionalPosition = 0;  // first output of the next call, in input samples, [0, 1)
    std::vector<float> historySamples;
    std::vector<float, AlignedAllocator<float, 32>> workBuffer;
    // Per-tap rotation steps of the sine and window phases.
    double sinStep, cosStep, winSinStep, winCosStep;
    // The same rotations by k steps, k = 0..31, for outputs whose 32 taps all
    // lie inside the work buffer.
    double tapCos[2 * halfTaps], tapSin[2 * halfTaps], winCos[2 * halfTaps], winSin[2 * halfTaps];
    // From one output to the next the first tap's distance grows by
    // rateRatio - q, q being floor(rateRatio) or one more: the rotations of the
    // sine and window phases by those steps, indexed by q - floor(rateRatio).
    std::int64_t stepBase;
    double stepCos[2], stepSin[2], stepWinCos[2], stepWinSin[2];
};

} // namespace nelvaro
