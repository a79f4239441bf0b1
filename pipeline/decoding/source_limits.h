#pragma once

#include <cstdint>
#include <limits>

namespace nelvaro {

// Limits of what the analysis accepts from a source file. Block buffers grow
// with both the channel count and the rate, and a working copy's frame count
// is a signed 32-bit value (frame positions are 64-bit: a position plus a
// step may pass 2^31 - 1, and a file offset does). No recording is made
// below 4,000 Hz; the analysis blocks shrink with the rate, so a lower rate
// would mean many blocks for a few bytes.
constexpr int maxSourceChannels = 64;
constexpr int minSourceSampleRate = 4000;
constexpr int maxSourceSampleRate = 768000;
constexpr std::int64_t maxWorkingCopyFrames = 2147483647;
static_assert(maxWorkingCopyFrames <= std::numeric_limits<int>::max(), "frame counts are ints");

} // namespace nelvaro
