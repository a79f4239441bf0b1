#include "pipeline/analysis/processor.h"

#include "core/diagnostics.h"
#include "pipeline/analysis/analysis_workers.h"
#include "pipeline/analysis/background_controllers.h"
#include "pipeline/analysis/block_analyser.h"
#include "pipeline/analysis/loudness_pass.h"
#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/available_cores.h"
#include "pipeline/available_memory.h"
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/files/working_copy.h"
#include "pipeline/thread_start.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nelvaro {

namespace {

const std::string loadingText = "loading...";
const std::string analyzingText = "analyzing...";
const std::string finishedText = "finished";

int percentOf(int base, int span, std::int64_t i, std::int64_t nBlocks)
{
    return base + static_cast<int>((i * span) / nBlocks);
}

// Reads the complete working copy for playback on a thread of its own, named
// "NelvaroLoader" for the tools that list threads, and waits for it. Rethrows
// the reading's error; a thread that cannot be started throws
// ThreadStartFailure, as every thread of the analysis does. Memory texts name
// the opened file.
PreparedAudio prepareOnLoaderThread(const std::string& wavPath, const WorkingCopyInfo& copy, const StopCheck& stop,
                                    const std::string& openedPath)
{
    PreparedAudio prepared;
    std::exception_ptr failure;
    std::thread loader = launchThread([&] {
        pthread_setname_np(pthread_self(), "NelvaroLoader");
        try
        {
            prepared = prepareAudio(wavPath, copy.numChannels, copy.sampleRate, copy.numSamples, stop, openedPath);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    });
    loader.join();
    if (failure)
        std::rethrow_exception(failure);
    return prepared;
}

} // namespace

float averageGainsDb(const std::vector<float>& gainsDb)
{
    if (gainsDb.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float g : gainsDb)
    {
        float y = std::pow(10.0f, g / 20.0f);
        if (std::isnan(y))
            y = 0.0f;
        else if (std::isinf(y))
            y = y > 0.0f ? 5.0f : 0.0f;
        sum += y;
    }
    const float m = sum / static_cast<float>(gainsDb.size());
    if (!(m > 0.0f))
        return 0.0f;
    return 20.0f * std::log10(m);
}

NelvaroProcessor::NelvaroProcessor() : juce::Thread("NelvaroProcessor") {}

NelvaroProcessor::~NelvaroProcessor()
{
    signalThreadShouldExit();
    if (!waitForThreadToExit(5000))
    {
        // Decoding, the loudness pass and the analysis look at the stop request
        // at least once per block, so the thread ends within one analysis
        // block. A thread killed by force would unwind through the run's
        // handlers and end the process: wait for it instead.
        log_diagnostic("NelvaroProcessor: waiting for the analysis to reach a stop point");
        waitForThreadToExit(-1);
    }
}

void NelvaroProcessor::run()
{
    try
    {
        process();
    }
    catch (const std::bad_alloc&)
    {
        // The memory check let the file through, but an allocation failed.
        postError(onError, notEnoughMemoryText(inputPath));
    }
    catch (const std::exception& e)
    {
        postError(onError, e.what());
    }
    catch (...)
    {
        postError(onError, "Processing failed: " + inputPath);
    }
}

void NelvaroProcessor::process()
{
    const std::string wavPath = workingCopyPath(inputPath, outputDir);
    reportProgress(onProgress, 1, loadingText);

    // The embedded network's controllers, made while the file is decoded. A
    // run that stops or fails before it takes them waits only for the step
    // of their making in progress.
    BackgroundControllers networkControllers;

    // Decoding into the working copy; the decoding ends early at a stop
    // request, so a new file or a closing window never waits for it. The
    // network's controllers are made once the file has opened.
    const auto startControllers = [&] {
        if (controllerFactory)
            return;
        const int count = analysisThreads > 0 ? analysisThreads : std::min(availableCores(), 4);
        // One delegate thread each: the controllers run side by side. A
        // delegate of more threads keeps a pool whose threads the system may
        // refuse to start, and such a pool never ends (its end waits for the
        // thread that did not start).
        networkControllers.start(networkControllerFactory, count, 1, [this] { return threadShouldExit(); });
    };
    const WorkingCopyInfo copy =
        makeWorkingCopy(inputPath, wavPath, [this] { return threadShouldExit(); }, startControllers);
    if (copy.stopped || stopRequested())
        return;

    const int numChannels = copy.numChannels;
    const int numSamples = copy.numSamples;
    const int rate = copy.sampleRate;

    // Loudness pass: one gain per full block (a short block only when it is the
    // first), averaged as linear factors.
    float inputGainDb = 0.0f;
    {
        reportProgress(onProgress, 5, analyzingText);
        AudioFileReader reader(wavPath);
        if (reader.getNumChannels() != numChannels)
            throw std::runtime_error("Failed to open audio file: " + wavPath);
        const std::int64_t nBlocks = (static_cast<std::int64_t>(numSamples) + loudnessBlockSize - 1) / loudnessBlockSize;
        const std::vector<float> gains = measureBlockGains(
            reader, rate, loudnessBlockSize, std::min(availableCores(), 4),
            [&](std::int64_t i) {
                if (nBlocks > 0)
                    reportProgress(onProgress, percentOf(5, 28, i, nBlocks), analyzingText);
            },
            // A stop request ends the pass early; the stop point after it returns.
            [this] { return threadShouldExit(); });
        inputGainDb = averageGainsDb(gains);
    }
    if (stopRequested())
        return;

    std::vector<std::unique_ptr<IController>> controllers;
    const bool embeddedNetwork = networkControllers.started();
    if (embeddedNetwork)
    {
        controllers = networkControllers.take();
        if (controllers.empty())
            return; // the stop request ended their making
    }
    else
        for (int i = 0; i < std::max(1, analysisThreads); ++i)
            controllers.push_back(controllerFactory());
    for (auto& controller : controllers)
        if (controller == nullptr)
            controller = make_default_controller();
    // One block at a time with a single controller from a factory; otherwise
    // the next blocks are read while the workers predict.
    const int workerCount = static_cast<int>(controllers.size());
    const int blocksAhead = !embeddedNetwork && workerCount == 1
                                ? 1
                                : 1 + (workerCount + numChannels - 1) / std::max(1, numChannels);
    ParameterTimeline timeline;
    {
        AnalysisWorkers workers(std::move(controllers), rate, numChannels, inputGainDb, blocksAhead, numSamples);
        timeline = analyseFile(wavPath, numChannels, numSamples, workers);
    } // the interpreters and their memory go here
    // The allocator keeps much of what they freed for later allocations of
    // their sizes; it goes back to the system before the floats are taken.
    ::malloc_trim(0);
    if (stopRequested())
        return;

    // Playback's share of the working copy is read only now that the
    // interpreters are gone: the floats and the interpreters are never in
    // memory together, so the road's peak is the floats alone.
    std::shared_ptr<PreparedAudio> prepared;
    if (preparePlayback)
    {
        prepared = std::make_shared<PreparedAudio>(prepareOnLoaderThread(
            wavPath, copy, [this] { return threadShouldExit(); }, inputPath));
        if (prepared->stopped || threadShouldExit())
            return;
        scheduleTimeline(*prepared, timeline);
    }

    reportProgress(onProgress, 100, finishedText);
    ProcessResult result;
    result.inputPath = inputPath;
    result.wavPath = wavPath;
    result.timeline = std::move(timeline);
    result.numChannels = numChannels;
    result.sampleRate = rate;
    result.inputGainDb = inputGainDb;
    result.numSamples = numSamples;
    result.preparedAudio = std::move(prepared);
    postResult(onComplete, result);
}

ParameterTimeline NelvaroProcessor::analyseFile(const std::string& wavPath, int numChannels, int numSamples,
                                                AnalysisWorkers& workers)
{
    AudioFileReader reader(wavPath);
    if (reader.getNumChannels() != numChannels)
        throw std::runtime_error("Failed to open audio file: " + wavPath);
    const int L = workers.blockLength();
    ParameterTimeline timeline;
    ParameterSet last;

    const std::int64_t nBlocks = (static_cast<std::int64_t>(numSamples) + L - 1) / L;
    std::int64_t read = 0;     // blocks read and handed to the workers
    std::int64_t taken = 0;    // blocks whose set is in the timeline
    std::int64_t reported = 0; // blocks whose progress was reported
    bool readingDone = false;
    bool shortFinal = false;   // a short final block follows the last one read
    if (stopRequested())
        return timeline;
    for (;;)
    {
        // Read ahead while the workers predict; block i is reported when it
        // has been read and every block before it is in the timeline.
        while (!readingDone && workers.blocksInFlight() < workers.maxBlocksInFlight())
        {
            // Buffers no longer than the file: a short file with many
            // channels at a high rate needs no full block per channel.
            const std::vector<float*>& buffers = workers.nextBlock();
            const int capacity = workers.bufferLength();
            const int n = reader.readPlanar(buffers.data(), capacity);
            if (n == 0)
            {
                readingDone = true;
                break;
            }
            if (n < L && read > 0)
            {
                // A short final block is not predicted: the set of the block
                // before it is scheduled at its start.
                shortFinal = true;
                readingDone = true;
                break;
            }
            for (float* channel : buffers)
                std::fill(channel + n, channel + capacity, 0.0f);
            if (read == reported && taken == reported && nBlocks > 0)
                reportProgress(onProgress, percentOf(33, 67, reported++, nBlocks), analyzingText);
            workers.submit(n);
            ++read;
            if (n < L)
                readingDone = true; // a file shorter than one block
        }
        if (workers.blocksInFlight() == 0)
            break;
        last = workers.takeOldest();
        timeline[taken * L] = last;
        ++taken;
        if (stopRequested())
            return timeline;
        if (reported < read && nBlocks > 0)
            reportProgress(onProgress, percentOf(33, 67, reported++, nBlocks), analyzingText);
    }
    if (shortFinal && taken > 0)
        timeline[taken * L] = last;
    return timeline;
}

} // namespace nelvaro
