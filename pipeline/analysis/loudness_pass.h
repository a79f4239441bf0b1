#pragma once

#include "pipeline/files/audio_file_reader.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace nelvaro {

// The analysis' loudness pass over a working copy: reads it from the start in
// blocks of `blockFrames` frames and measures each block's mono mix (the sum
// of the frame's channels from channel 0 upward, divided by the channel count)
// with compute_loudness_gain_db. It stops at the end of the file or at a short
// block that is not the first. `beforeBlock` is called with each block's index
// before the block is handed on, in order, on the calling thread.
//
// The blocks are measured on up to `threads` threads while the next ones are
// read; the gains come back in block order and are the ones one thread gets.
// Its buffers are no longer than the file. When `stop` is given and turns
// true, no further block is read: the gains measured so far come back. A
// block whose measurement fails (std::bad_alloc among others) ends the pass
// as it would end a serial one: no block after it is read, and the error of
// the earliest failed block is thrown once the blocks before it are done. A
// worker thread that cannot be started throws ThreadStartFailure (a
// std::bad_alloc, pipeline/thread_start.h) once the started ones have ended.
std::vector<float> measureBlockGains(AudioFileReader& reader, int sampleRate, int blockFrames, int threads,
                                     const std::function<void(std::int64_t block)>& beforeBlock,
                                     const std::function<bool()>& stop = {});

} // namespace nelvaro
