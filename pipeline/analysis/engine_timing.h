#pragma once

#include "core/spectral_engine.h"

namespace nelvaro {

// How the pipeline runs the spectral engine, for playback and export alike.
struct EngineTiming
{
    // Look-ahead in hops of every SpectralProcessor the pipeline builds.
    static constexpr int historyFrames = 3;
    // Samples per engine call.
    static constexpr int hopSize = SpectralProcessor::hop_size; // 256
    // The engines' output trails their input by this many samples (1,536).
    static constexpr int engineDelay = SpectralProcessor::latency(historyFrames);
    // The part of that delay made by the engine's window (768); the look-ahead
    // makes the rest. The export discards this many output samples at its
    // start (its priming hops), so file frame n carries input frame n - 768;
    // playback serves the original this many frames behind the play position,
    // in step with the export.
    static constexpr int windowDelay = SpectralProcessor::latency(0);
    static constexpr int exportPrimingHops = windowDelay / hopSize; // 3

    static_assert(windowDelay % hopSize == 0, "the export primes whole hops");
};

} // namespace nelvaro
