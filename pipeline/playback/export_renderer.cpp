#include "pipeline/playback/export_renderer.h"

#include "core/spectral_engine.h"
#include "pipeline/analysis/engine_timing.h"
#include "pipeline/available_cores.h"
#include "pipeline/files/replacing_file.h"
#include "pipeline/files/wav_file_writer.h"
#include "pipeline/thread_start.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {

namespace {

constexpr int hopSize = EngineTiming::hopSize;
// Frames per write of the file.
constexpr int writeBlockFrames = 65536;

// Blocks of `size` frames that hold `frames` frames, the last one partly. In
// 64 bits: a working copy may be up to 2^31 - 1 frames long, so frame
// positions (a block's index times its size, a position plus a step) are
// 64-bit throughout; the counts of blocks and hops fit an int.
int wholeBlocks(int frames, int size)
{
    return static_cast<int>((static_cast<std::int64_t>(frames) + size - 1) / size);
}

// Renders the channels of an export on threads of their own, a chunk of
// 65,536 frames at a time, into two sets of chunk buffers: while the calling
// thread writes one chunk, the channels render the next. Every channel's
// engine gets exactly the hops a single thread would give it, in the same
// order, so the file does not depend on the number of threads.
class ChannelRenderers
{
public:
    ChannelRenderers(const ExportSource& source, std::vector<SpectralProcessor>& engines,
                     const std::atomic<bool>& cancelled)
        : source(source), engines(engines), cancelled(cancelled),
          channels(source.numChannels),
          chunks(wholeBlocks(source.numSamples, writeBlockFrames)),
          hops(wholeBlocks(source.numSamples, hopSize)),
          rendered(static_cast<std::size_t>(source.numChannels), 0)
    {
        for (auto& set : buffers)
        {
            set.assign(static_cast<std::size_t>(channels), std::vector<float>(writeBlockFrames, 0.0f));
            std::vector<const float*> pointers;
            for (auto& b : set)
                pointers.push_back(b.data());
            planes.push_back(pointers);
        }
        const int count = std::max(1, std::min(channels, availableCores()));
        try
        {
            // A thread that cannot start fails the export as memory that ran
            // out (ThreadStartFailure), once the started ones have ended.
            threads.reserve(static_cast<std::size_t>(count));
            for (int t = 0; t < count; ++t)
                threads.push_back(launchThread([this, t, count] { run(t, count); }));
        }
        catch (...)
        {
            stopAll();
            throw;
        }
    }

    ~ChannelRenderers() { stopAll(); }

    int chunkCount() const { return chunks; }

    // Waits until every channel has rendered chunk c; false when the export
    // was cancelled first. Then chunkPlanes(c) holds its frames. A thread that
    // stopped early never renders its chunk, while the others may wait for
    // this caller to release theirs: one such thread ends the wait.
    bool waitForChunk(int c)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this, c] {
            return stoppedEarly || std::all_of(rendered.begin(), rendered.end(), [c](int r) { return r > c; });
        });
        return std::all_of(rendered.begin(), rendered.end(), [c](int r) { return r > c; });
    }

    const float* const* chunkPlanes(int c) const { return planes[static_cast<std::size_t>(c % 2)].data(); }

    // The caller is done with chunk c: its buffers take chunk c + 2.
    void release(int c)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = c + 1;
        }
        changed.notify_all();
    }

    // Throws the exception that ended a rendering thread, if one did.
    void rethrowFailure()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    // Thread t renders channels t, t + count, ... chunk after chunk. An
    // exception (a scratch buffer that cannot be allocated) must not end the
    // thread, which would end the process: it stops the export and is thrown
    // on the calling thread instead.
    void run(int t, int count)
    {
        bool complete = false;
        try
        {
            complete = renderChannels(t, count);
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stoppedEarly = stoppedEarly || !complete;
        }
        changed.notify_all();
    }

    // The work of run(); false when it stopped before its last chunk.
    bool renderChannels(int t, int count)
    {
        std::vector<float> hop(hopSize), discard(hopSize);
        // Priming: the engines' first 768 output samples are discarded, so
        // file frame n is engine output sample n + 768 (input frame n - 768).
        for (int k = t; k < channels; k += count)
            for (int h = 0; h < EngineTiming::exportPrimingHops; ++h)
            {
                const std::int64_t start = static_cast<std::int64_t>(h) * hopSize;
                if (start >= source.numSamples)
                    break;
                const int frames = static_cast<int>(std::min<std::int64_t>(hopSize, source.numSamples - start));
                renderHop(k, start, frames, hop.data(), discard.data());
            }
        bool complete = true;
        for (int c = 0; c < chunks && complete; ++c)
        {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this, c] { return stopping || c < released + 2; });
                if (stopping)
                    break;
            }
            for (int k = t; k < channels && complete; k += count)
                complete = renderChunk(k, c, hop.data());
            if (!complete)
                break;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (int k = t; k < channels; k += count)
                    rendered[static_cast<std::size_t>(k)] = c + 1;
            }
            changed.notify_all();
        }
        return complete;
    }

    // The hops of chunk c of channel k into its buffer; false when cancelled.
    bool renderChunk(int k, int c, float* hop)
    {
        float* out = buffers[static_cast<std::size_t>(c % 2)][static_cast<std::size_t>(k)].data();
        const int firstHop = c * (writeBlockFrames / hopSize);
        const int endHop = std::min(hops, firstHop + writeBlockFrames / hopSize);
        for (int h = firstHop; h < endHop; ++h)
        {
            if (cancelled.load() || stopping.load())
                return false;
            // Input hop h starts at frame 768 + 256 h; past the end it is silent.
            const std::int64_t start = static_cast<std::int64_t>(EngineTiming::exportPrimingHops + h) * hopSize;
            const int frames = start < source.numSamples
                                   ? static_cast<int>(std::min<std::int64_t>(hopSize, source.numSamples - start))
                                   : 0;
            // Every hop leaves room for 256 samples: chunks are whole hops.
            renderHop(k, start, frames, hop, out + (h - firstHop) * hopSize);
        }
        return true;
    }

    // One full hop of the engine: `frames` input frames from `start`, then zeros.
    void renderHop(int k, std::int64_t start, int frames, float* hop, float* out)
    {
        const float* input = source.audio.getReadPointer(k);
        SpectralProcessor& engine = engines[static_cast<std::size_t>(k)];
        if (frames == hopSize)
        {
            engine.process_streaming(input + start, hopSize, out);
            return;
        }
        if (frames > 0)
            std::copy_n(input + start, frames, hop);
        std::fill(hop + std::max(0, frames), hop + hopSize, 0.0f);
        engine.process_streaming(hop, hopSize, out);
    }

    void stopAll()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }

    const ExportSource& source;
    std::vector<SpectralProcessor>& engines;
    const std::atomic<bool>& cancelled;
    const int channels;
    const int chunks;
    const int hops; // hops that produce file frames
    std::vector<std::vector<float>> buffers[2];
    std::vector<std::vector<const float*>> planes;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> rendered; // per channel: chunks rendered
    int released = 0;          // chunks the writer is done with
    bool stoppedEarly = false; // a thread ended before its last chunk (cancelled or failed)
    std::exception_ptr failure; // what ended a thread, if anything did
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};

} // namespace

bool renderExport(const ExportSource& source, const juce::File& target, float strengthOffsetDb,
                  const ExportProgressCallback& progress, const std::atomic<bool>& cancelled)
{
    const int numChannels = source.numChannels;
    const int numSamples = source.numSamples;

    // Every scheduled set carries the strength offset from the start.
    std::vector<SpectralProcessor> engines;
    engines.reserve(static_cast<std::size_t>(numChannels));
    for (int channel = 0; channel < numChannels; ++channel)
    {
        engines.emplace_back(source.sampleRate, EngineTiming::historyFrames);
        for (const auto& entry : source.timeline)
        {
            ParameterSet shifted = entry.second;
            shifted.threshold_db += strengthOffsetDb;
            engines.back().add_parameters(entry.first, shifted);
        }
    }

    // Written under a hidden name beside the file the target names, renamed
    // over it when complete.
    const std::string targetPath = target.getFullPathName().toStdString();
    // (A folder names no file to write. The framework's isDirectory takes a
    // socket or a block device for a folder, so the look is left to ReplacingFile.)
    if (target == juce::File())
        throw std::runtime_error("Failed to open WAV file for writing: " + targetPath);
    ReplacingFile replacing(target);
    if (!replacing.getProblem().empty())
        throw std::runtime_error(replacing.getProblem());
    if (replacing.folderRefused())
        throw std::runtime_error(folderRefusesSavingMessage(replacing.getDestination().getParentDirectory()));
    if (!replacing.isReady())
        throw std::runtime_error("Failed to open WAV file for writing: " + targetPath);

    std::int64_t framesFlushed = 0;
    {
        auto writer = std::make_unique<WavFileWriter>(replacing.getTemporaryDescriptor(), targetPath, numChannels,
                                                      source.sampleRate);

        if (numSamples > 0 && numChannels > 0)
        {
            // The calling thread gives each rendered hop its turn as if it had
            // rendered it: a look at the cancel request before the hop, the
            // chunk's write after its last hop (unless cancelled), then the
            // hop's progress value. Seen from the callback, nothing changes.
            ChannelRenderers renderers(source, engines, cancelled);
            constexpr int hopsPerChunk = writeBlockFrames / hopSize;
            const int hops = wholeBlocks(numSamples, hopSize);
            bool stopped = false;
            for (int c = 0; c < renderers.chunkCount() && !stopped; ++c)
            {
                if (!renderers.waitForChunk(c))
                    break; // cancelled before the chunk was complete
                const int frames = static_cast<int>(std::min<std::int64_t>(
                    writeBlockFrames, numSamples - static_cast<std::int64_t>(c) * writeBlockFrames));
                const int endHop = std::min(hops, (c + 1) * hopsPerChunk);
                for (int h = c * hopsPerChunk; h < endHop; ++h)
                {
                    if (cancelled.load())
                    {
                        stopped = true;
                        break;
                    }
                    if (h == endHop - 1 && !cancelled.load())
                    {
                        writer->writePlanar(renderers.chunkPlanes(c), frames);
                        framesFlushed += frames;
                    }
                    const auto written = std::min<std::int64_t>(static_cast<std::int64_t>(h + 1) * hopSize, numSamples);
                    if (progress)
                        progress(static_cast<float>(written) / static_cast<float>(numSamples));
                }
                renderers.release(c);
            }
            renderers.rethrowFailure();
        }
    } // the writer finishes the file here

    if (framesFlushed != numSamples)
        return false; // cancelled: the temporary file goes, the target stays as it was

    if (!isComplete16BitWav(replacing.getTemporaryDescriptor(), numChannels, numSamples))
        throw std::runtime_error("Failed to write WAV file: " + targetPath);
    if (!replacing.commit())
        throw std::runtime_error(replacing.getProblem().empty() ? "Failed to write WAV file: " + targetPath
                                                                : replacing.getProblem());
    return true;
}

} // namespace nelvaro
