/*
 * Runs one BlockAnalyser per thread over a ring of maxBlocksInFlight slots. nextBlock hands out
 * the slot after those in flight. submit queues one Job per channel and sets the slot's pending
 * count. Workers pop jobs, predict, and decrement that count. takeOldest waits on jobDone until
 * the oldest slot's count is zero, then advances the ring. When resampling, submit feeds each
 * channel through the order resampler in turn and records the state that channel starts from, so
 * whichever worker takes the job can restore it.
 */
#include "pipeline/analysis/analysis_workers.h"

#include "pipeline/analysis/block_analyser.h"
#include "pipeline/thread_start.h"

#include <algorithm>
#include <stdexcept>

namespace nelvaro {

AnalysisWorkers::AnalysisWorkers(std::vector<std::unique_ptr<IController>> controllers, int sampleRate, int numChannels,
                                 float inputGainDb, int maxBlocks, std::int64_t fileFrames)
    : length(BlockAnalyser::analysisBlockLength(sampleRate)),
      capacity(static_cast<int>(std::clamp<std::int64_t>(fileFrames, 1, length))),
      channels(numChannels),
      gainDb(inputGainDb)
{
    if (controllers.empty() || numChannels < 1 || maxBlocks < 1)
        throw std::invalid_argument("AnalysisWorkers: no controller, channel or block");
    slots.resize(static_cast<std::size_t>(maxBlocks));
    for (auto& slot : slots)
    {
        // The pointers stay valid because samples is never resized after this.
        slot.samples.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(capacity)));
        for (auto& s : slot.samples)
            slot.pointers.push_back(s.data());
        slot.states.resize(static_cast<std::size_t>(channels));
        slot.sets.resize(static_cast<std::size_t>(channels));
        slot.errors.resize(static_cast<std::size_t>(channels));
    }
    for (auto& controller : controllers)
        analysers.push_back(std::make_unique<BlockAnalyser>(std::move(controller), sampleRate));
    // Every analyser gets the same sampleRate, so the first one's answer holds for all.
    if (analysers.front()->resamples())
        order = std::make_unique<AnalysisResampler>(sampleRate);
    // A throwing constructor runs no destructor, so the threads already started are stopped and
    // joined here before rethrowing.
    try
    {
        threads.reserve(analysers.size());
        for (auto& analyser : analysers)
            threads.push_back(launchThread([this, a = analyser.get()] { work(*a); }));
    }
    catch (...)
    {
        stopWorkers();
        throw;
    }
}

AnalysisWorkers::~AnalysisWorkers() { stopWorkers(); }

void AnalysisWorkers::stopWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        queue.clear();
    }
    jobReady.notify_all();
    for (auto& t : threads)
        t.join();
    threads.clear();
}

const std::vector<float*>& AnalysisWorkers::nextBlock()
{
    if (inFlight >= maxBlocksInFlight())
        throw std::logic_error("AnalysisWorkers: no free block");
    // Ring index: with 3 slots, oldest 2 and inFlight 2, the next slot is (2 + 2) % 3 = 1.
    return slots[static_cast<std::size_t>((oldest + inFlight) % maxBlocksInFlight())].pointers;
}

void AnalysisWorkers::submit(int frames)
{
    // The same index nextBlock computed; submit relies on that call having found a free slot.
    Slot& slot = slots[static_cast<std::size_t>((oldest + inFlight) % maxBlocksInFlight())];
    slot.frames = std::clamp(frames, 0, capacity);
    for (int c = 0; c < channels; ++c)
    {
        slot.errors[static_cast<std::size_t>(c)] = nullptr;
        if (order)
        {
            // The state this channel's block starts from in one resampler fed
            // every block and channel in turn.
            slot.states[static_cast<std::size_t>(c)] = order->getState();
            const float* block = slot.pointers[static_cast<std::size_t>(c)];
            // A short block is padded to the full length, as analyseChannel pads it, so skip
            // leaves the state the worker's process call would leave.
            if (slot.frames < length)
                block = orderPadding.pad(block, slot.frames, length);
            order->skip(block, length, BlockAnalyser::networkBlockSize);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // pending is set under the same lock as the pushes, so no worker can decrement it before
        // it is set.
        slot.pending = channels;
        for (int c = 0; c < channels; ++c)
            queue.push_back(Job{&slot, c});
    }
    ++inFlight;
    jobReady.notify_all();
}

ParameterSet AnalysisWorkers::takeOldest()
{
    if (inFlight == 0)
        throw std::logic_error("AnalysisWorkers: no block in flight");
    Slot& slot = slots[static_cast<std::size_t>(oldest)];
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobDone.wait(lock, [&slot] { return slot.pending == 0; });
    }
    // The ring advances before any rethrow, so a failed block still frees its slot.
    oldest = (oldest + 1) % maxBlocksInFlight();
    --inFlight;
    for (const auto& error : slot.errors)
        if (error)
            std::rethrow_exception(error);
    // Channel order here, not completion order, keeps the mean independent of which worker
    // finished first.
    return BlockAnalyser::average(slot.sets.data(), channels);
}

void AnalysisWorkers::work(BlockAnalyser& analyser)
{
    for (;;)
    {
        Job job{};
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobReady.wait(lock, [this] { return closing || !queue.empty(); });
            // Jobs still queued are dropped, since stopWorkers cleared the queue.
            if (closing)
                return;
            job = queue.front();
            queue.pop_front();
        }
        const auto c = static_cast<std::size_t>(job.channel);
        try
        {
            if (order)
                analyser.getResampler().setState(job.slot->states[c]);
            job.slot->sets[c] = analyser.analyseChannel(job.slot->pointers[c], job.slot->frames, gainDb);
        }
        catch (...)
        {
            // The exception is stored, never let out of the thread; pending is still decremented
            // below, so takeOldest wakes.
            job.slot->errors[c] = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            --job.slot->pending;
        }
        jobDone.notify_all();
    }
}

} // namespace nelvaro
