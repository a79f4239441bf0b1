#include "pipeline/processor.h"

#include "core/diagnostics.h"
#include "core/loudness.h"
#include "pipeline/aligned_allocator.h"
#include "pipeline/audio_file_reader.h"
#include "pipeline/block_analyser.h"
#include "pipeline/working_copy.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <stdexcept>
#include <vector>

namespace nelvaro {

namespace {

const std::string loadingText = "loading...";
const std::string analyzingText = "analyzing...";
const std::string finishedText = "finished";

// Only regular files are opened: a directory has no audio and opening a FIFO
// would block the thread.
bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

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
        // Decoding and the loudness pass do not look at the stop request. A
        // thread killed by force would unwind through the run's handlers and
        // end the process, so wait for it to reach its next stop point.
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

    // Decoding into the working copy.
    WorkingCopyInfo copy;
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const juce::File inputFile(juce::String::fromUTF8(inputPath.c_str()));
        std::unique_ptr<juce::AudioFormatReader> reader;
        if (isRegularFile(inputPath))
            reader.reset(formats.createReaderFor(inputFile));
        if (reader == nullptr)
            throw std::runtime_error("Cannot open audio file: " + inputPath);

        // A truncated WAV or FLAC file declares more frames than it holds.
        std::int64_t present = -1;
        if (reader->getFormatName() == juce::WavAudioFormat().getFormatName() && reader->numChannels > 0
            && reader->bitsPerSample > 0)
            present = wavFramesPresent(inputFile, static_cast<int>(reader->numChannels) * reader->bitsPerSample / 8);
        else if (reader->getFormatName() == juce::FlacAudioFormat().getFormatName())
            present = flacFramesPresent(inputFile);
        if (present >= 0 && present < reader->lengthInSamples)
        {
            log_diagnostic("Audio file ends early: " + std::to_string(present) + " of "
                           + std::to_string(reader->lengthInSamples) + " frames present: " + inputPath);
            reader->lengthInSamples = present;
        }

        // Never write the working copy over the file being read.
        if (sameFile(inputPath, wavPath))
            throw std::runtime_error("Cannot open output file: " + wavPath);

        copy = decodeToWorkingCopy(*reader, inputPath, wavPath);
        if (copy.truncated)
            log_diagnostic("Audio file ends early: decoded " + std::to_string(copy.numSamples) + " frames: "
                           + inputPath);
    }
    if (stopRequested())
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
        std::vector<float> interleaved(static_cast<std::size_t>(numChannels) * loudnessBlockSize);
        std::vector<float, AlignedAllocator<float, 32>> mono(loudnessBlockSize, 0.0f);
        const std::int64_t nBlocks = (static_cast<std::int64_t>(numSamples) + loudnessBlockSize - 1) / loudnessBlockSize;
        std::vector<float> gains;
        for (std::int64_t i = 0;; ++i)
        {
            const int n = reader.readInterleaved(interleaved.data(), loudnessBlockSize);
            if (n == 0 || (i > 0 && n < loudnessBlockSize))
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
    const auto blockLength = static_cast<std::size_t>(L);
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
        const int n = reader.readInterleaved(interleaved.data(), L);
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
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            for (int f = 0; f < n; ++f)
                buffer[static_cast<std::size_t>(f)] = interleaved[static_cast<std::size_t>(f) * numChannels + c];
            pointers[static_cast<std::size_t>(c)] = buffer.data();
        }
        const ParameterSet set = analyser.analyseBlock(pointers.data(), numChannels, inputGainDb);
        timeline[pos] = set;
        sets.push_back(set);
        pos += L;
        ++i;
    } while (!stopRequested());
    return timeline;
}

} // namespace nelvaro
