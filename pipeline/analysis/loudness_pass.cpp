#include "pipeline/analysis/loudness_pass.h"

#include "core/loudness.h"
#include "pipeline/aligned_allocator.h"
#include "pipeline/thread_start.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace nelvaro {

namespace {

struct Block
{
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    int frames = 0;
    std::int64_t index = 0;
};

} // namespace

std::vector<float> measureBlockGains(AudioFileReader& reader, int sampleRate, int blockFrames, int threads,
                                     const std::function<void(std::int64_t block)>& beforeBlock,
                                     const std::function<bool()>& stop)
{
    const int numChannels = reader.getNumChannels();
    const int workerCount = std::max(1, threads);
    // No longer than the file: a short file with many channels needs no full
    // block per channel.
    const int capacity =
        static_cast<int>(std::clamp<std::int64_t>(reader.getLengthInFrames(), 1, std::max(blockFrames, 1)));
    // A block per worker, and one more being read.
    std::vector<Block> blocks(static_cast<std::size_t>(workerCount + 1));
    for (auto& b : blocks)
    {
        b.channels.assign(static_cast<std::size_t>(numChannels),
                          std::vector<float>(static_cast<std::size_t>(capacity)));
        for (auto& c : b.channels)
            b.pointers.push_back(c.data());
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Block*> free, ready;
    for (auto& b : blocks)
        free.push_back(&b);
    std::vector<float> gains;
    // The failure of the earliest block that failed: a serial pass would have
    // stopped there and reported it.
    std::exception_ptr failure;
    std::int64_t failedBlock = 0;
    bool done = false;

    auto work = [&] {
        // Made with the first block, so that a failure to allocate it is
        // that block's error like any other (a thread must not end by an
        // exception).
        std::vector<float, AlignedAllocator<float, 32>> mono;
        for (;;)
        {
            Block* b = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return done || !ready.empty(); });
                if (ready.empty())
                    return;
                b = ready.front();
                ready.pop_front();
            }
            float gain = 0.0f;
            std::exception_ptr error;
            try
            {
                if (mono.empty())
                    mono.assign(static_cast<std::size_t>(capacity), 0.0f);
                for (int f = 0; f < b->frames; ++f)
                {
                    float s = 0.0f;
                    for (int c = 0; c < numChannels; ++c)
                        s += b->pointers[static_cast<std::size_t>(c)][f];
                    mono[static_cast<std::size_t>(f)] = s / static_cast<float>(numChannels);
                }
                gain = compute_loudness_gain_db(mono.data(), b->frames, sampleRate);
            }
            catch (...)
            {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (error && (!failure || b->index < failedBlock))
                {
                    failure = error;
                    failedBlock = b->index;
                }
                gains[static_cast<std::size_t>(b->index)] = gain;
                free.push_back(b);
            }
            changed.notify_all();
        }
    };

    std::vector<std::thread> workers;
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        for (auto& t : workers)
            t.join();
        workers.clear();
    };
    try
    {
        // A worker that cannot start ends the pass as memory that ran out
        // (ThreadStartFailure); the ones started end first.
        workers.reserve(static_cast<std::size_t>(workerCount));
        for (int t = 0; t < workerCount; ++t)
            workers.push_back(launchThread(work));
        for (std::int64_t i = 0;; ++i)
        {
            Block* b = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !free.empty(); });
                // No block after a failed one is read: the blocks before it
                // are measured, then its error is reported.
                if (failure)
                    break;
                b = free.front();
                free.pop_front();
            }
            if (stop && stop())
                break;
            const int n = reader.readPlanar(b->pointers.data(), capacity);
            if (n == 0 || (i > 0 && n < blockFrames))
                break;
            beforeBlock(i);
            b->frames = n;
            b->index = i;
            {
                std::lock_guard<std::mutex> lock(mutex);
                gains.push_back(0.0f);
                ready.push_back(b);
            }
            changed.notify_all();
        }
    }
    catch (...)
    {
        finish();
        throw;
    }
    finish(); // the workers measure what is queued, then end
    if (failure)
        std::rethrow_exception(failure);
    return gains;
}

} // namespace nelvaro
