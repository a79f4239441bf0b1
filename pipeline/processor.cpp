#include "pipeline/processor.h"

#include "core/loudness.h"
#include "pipeline/aligned_allocator.h"
#include "pipeline/audio_file_reader.h"
#include "pipeline/block_analyser.h"
#include "pipeline/working_copy.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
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
        std::cerr << "NelvaroProcessor: waiting for the analysis to reach a stop point" << std::endl;
        waitForThreadToExit(-1);
    }
}

void NelvaroProcessor::run()
{
    try
    {
        process();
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

    // Decoding into the working copy; the decoding ends early at a stop
    // request, so a new file or a closing window never waits for it.
    const WorkingCopyInfo copy = makeWorkingCopy(inputPath, wavPath, [this] { return threadShouldExit(); });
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
        // Buffers no larger than the audio: a short file needs no full block.
        const int capacity = std::min(loudnessBlockSize, std::max(numSamples, 1));
        std::vector<float> interleaved(static_cast<std::size_t>(numChannels) * static_cast<std::size_t>(capacity));
        std::vector<float, AlignedAllocator<float, 32>> mono(loudnessBlockSize, 0.0f);
        const std::int64_t nBlocks = (static_cast<std::int64_t>(numSamples) + loudnessBlockSize - 1) / loudnessBlockSize;
        std::vector<float> gains;
        for (std::int64_t i = 0;; ++i)
        {
            const int n = reader.readInterleaved(interleaved.data(), capacity);
            // A stop request ends the pass early; the stop point after it returns.
            if (n == 0 || (i > 0 && n < loudnessBlockSize) || threadShouldExit())
                break;
            if (nBlocks > 0)
                reportProgress(onProgress, percentOf(5, 28, i, nBlocks), analyzingText);
            for (int f = 0; f < n; ++f)
            {
                const float* frame = interleaved.data() + static_cast<std::size_t>(f) * numChannels;
                float s = 0.0f;
                for (int c = 0; c < numChannels; ++c)
                    s += frame[c];
                mono[static_cast<std::size_t>(f)] = s / static_cast<float>(numChannels);
            }
            gains.push_back(compute_loudness_gain_db(mono.data(), n, rate));
        }
        inputGainDb = averageGainsDb(gains);
    }
    if (stopRequested())
        return;

    auto controller = controllerFactory ? controllerFactory() : make_controller();
    if (controller == nullptr)
        controller = make_default_controller();
    BlockAnalyser analyser(std::move(controller), rate);
    ParameterTimeline timeline = analyseFile(wavPath, numChannels, numSamples, inputGainDb, analyser);
    if (stopRequested())
        return;

    reportProgress(onProgress, 100, finishedText);
    ProcessResult result;
    result.wavPath = wavPath;
    result.timeline = std::move(timeline);
    result.numChannels = numChannels;
    result.sampleRate = rate;
    result.inputGainDb = inputGainDb;
    result.numSamples = numSamples;
    postResult(onComplete, result);
}

ParameterTimeline NelvaroProcessor::analyseFile(const std::string& wavPath, int numChannels, int numSamples,
                                                float inputGainDb, BlockAnalyser& analyser)
{
    AudioFileReader reader(wavPath);
    if (reader.getNumChannels() != numChannels)
        throw std::runtime_error("Failed to open audio file: " + wavPath);
    const int L = analyser.analysisBlockLength();
    // Buffers no larger than the audio: the analyser pads a short block
    // itself, so a short file with many channels at a high rate does not
    // allocate a full block per channel.
    const int capacity = std::min(L, std::max(numSamples, 1));
    const auto blockLength = static_cast<std::size_t>(capacity);
    std::vector<float> interleaved(static_cast<std::size_t>(numChannels) * blockLength);
    std::vector<std::vector<float>> channelBuffers(static_cast<std::size_t>(numChannels),
                                                   std::vector<float>(blockLength, 0.0f));
    std::vector<const float*> pointers(static_cast<std::size_t>(numChannels));
    ParameterTimeline timeline;
    std::vector<ParameterSet> sets;

    const std::int64_t nBlocks = (static_cast<std::int64_t>(numSamples) + L - 1) / L;
    std::int64_t pos = 0;
    std::int64_t i = 0;
    if (stopRequested())
        return timeline;
    do
    {
        const int n = reader.readInterleaved(interleaved.data(), capacity);
        if (n == 0)
            break;
        if (n < L && !timeline.empty())
        {
            // A short final block is not predicted: the set of the block before
            // it is scheduled at its start.
            timeline[pos] = sets.back();
            break;
        }
        if (nBlocks > 0)
            reportProgress(onProgress, percentOf(33, 67, i, nBlocks), analyzingText);
        for (int c = 0; c < numChannels; ++c)
        {
            auto& buffer = channelBuffers[static_cast<std::size_t>(c)];
            for (int f = 0; f < n; ++f)
                buffer[static_cast<std::size_t>(f)] = interleaved[static_cast<std::size_t>(f) * numChannels + c];
            pointers[static_cast<std::size_t>(c)] = buffer.data();
        }
        const ParameterSet set = analyser.analyseBlock(pointers.data(), numChannels, n, inputGainDb);
        timeline[pos] = set;
        sets.push_back(set);
        pos += L;
        ++i;
    } while (!stopRequested());
    return timeline;
}

} // namespace nelvaro
