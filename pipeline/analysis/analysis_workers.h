#pragma once

#include "core/controller.h"
#include "core/parameter_set.h"
#include "pipeline/analysis/analysis_resampler.h"
#include "pipeline/analysis/block_analyser.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nelvaro {

// The block analysis of one file on worker threads: one BlockAnalyser per
// controller, each on its own thread, predicting the channels of the blocks
// handed in while the caller reads the next ones.
//
// Every channel prediction gets exactly what it would get in one
// BlockAnalyser fed block by block and channel by channel: the controller's
// initial state, and, when the file is resampled, the resampler state that
// the previous channel's block leaves (worked out in order when the block is
// handed in). The channels' sets are averaged as BlockAnalyser::analyseBlock
// averages them. So the sets do not depend on the number of workers.
//
// Use from one thread: fill the buffers of nextBlock(), submit(), and take
// the sets back in order with takeOldest(). At most maxBlocksInFlight()
// blocks are handed in and not yet taken. Destroying the object drops the
// queued predictions, waits for those running and ends the threads.
class AnalysisWorkers
{
public:
    // controllers: at least one; blocks of BlockAnalyser::analysisBlockLength
    // (sampleRate) frames with numChannels channels. maxBlocksInFlight 1 hands
    // a block to the workers only after the previous one was taken. A file of
    // fileFrames frames (fewer than a block) gets buffers of that length only.
    // A worker thread that cannot be started throws ThreadStartFailure (a
    // std::bad_alloc, pipeline/thread_start.h) once the started ones have
    // ended.
    AnalysisWorkers(std::vector<std::unique_ptr<IController>> controllers, int sampleRate, int numChannels,
                    float inputGainDb, int maxBlocksInFlight,
                    std::int64_t fileFrames = std::numeric_limits<std::int64_t>::max());
    ~AnalysisWorkers();

    AnalysisWorkers(const AnalysisWorkers&) = delete;
    AnalysisWorkers& operator=(const AnalysisWorkers&) = delete;

    int blockLength() const { return length; }
    // Frames each buffer of nextBlock() holds: blockLength(), or the file's
    // length when that is shorter.
    int bufferLength() const { return capacity; }
    int workerCount() const { return static_cast<int>(threads.size()); }
    int maxBlocksInFlight() const { return static_cast<int>(slots.size()); }
    int blocksInFlight() const { return inFlight; }

    // One buffer per channel of bufferLength() floats for the next block, to
    // be filled (zero-padded) by the caller. Only while blocksInFlight() is
    // below maxBlocksInFlight().
    const std::vector<float*>& nextBlock();
    // Queues one prediction per channel of the filled block, whose first
    // `frames` samples are given (the rest of the block is silence).
    void submit(int frames = std::numeric_limits<int>::max());
    // Waits for the oldest block handed in and returns the mean of its
    // channels' predictions; rethrows the exception of its first failing
    // channel instead.
    ParameterSet takeOldest();

private:
    struct Slot
    {
        std::vector<std::vector<float>> samples; // one block per channel
        std::vector<float*> pointers;
        std::vector<AnalysisResampler::State> states;
        std::vector<ParameterSet> sets;
        std::vector<std::exception_ptr> errors;
        int frames = 0; // samples given per channel
        int pending = 0;
    };
    struct Job
    {
        Slot* slot;
        int channel;
    };

    void work(BlockAnalyser& analyser);
    void stopWorkers();

    int length;
    int capacity;
    int channels;
    float gainDb;
    std::vector<Slot> slots;
    int oldest = 0;   // slot of the oldest block in flight
    int inFlight = 0; // blocks handed in and not yet taken
    std::unique_ptr<AnalysisResampler> order; // resampler states in channel order, when resampling
    ZeroPaddedBlock orderPadding;             // a short block for order

    std::mutex mutex;
    std::condition_variable jobReady;
    std::condition_variable jobDone;
    std::deque<Job> queue;
    bool closing = false;

    std::vector<std::unique_ptr<BlockAnalyser>> analysers;
    std::vector<std::thread> threads;
};

} // namespace nelvaro
