/*
 * Renders a source through one spectral engine per channel into a WAV export. Each channel's
 * engine gets the source's parameter timeline, is primed with the opening hops, and is then fed
 * hop by hop while its output is interleaved into a block buffer and written in blocks. The file
 * is written under a hidden temporary name beside the target. It replaces the target only when
 * every frame was written and the finished file reads back as 16-bit with the right header and
 * size, so a cancel or failure leaves the target untouched.
 */
#include "pipeline/export_renderer.h"

#include "core/spectral_engine.h"
#include "pipeline/engine_timing.h"
#include "pipeline/hop_input.h"
#include "pipeline/wav_file_writer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <Eigen/Core>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {

namespace {

constexpr int hopSize = EngineTiming::hopSize;
// Frames per write of the file.
constexpr int writeBlockFrames = 65536;

// Resumes the search after the inserted text, so a replacement that contains from is not matched
// again. An empty from returns the text unchanged, since find would match at every position and
// the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// True when a finished export file holds the WAV it should: the header of a
// 16-bit file with the channel count and exactly `frames` frames, and at least
// as many bytes as that data needs (a full disk shows in one or the other).
bool isCompleteWav(const juce::File& file, int channels, int frames)
{
    // Two bytes a sample plus the 44-byte canonical header: 2 channels of 1,000 frames need at
    // least 4,044 bytes.
    const juce::int64 dataBytes = static_cast<juce::int64>(frames) * channels * 2;
    if (file.getSize() < dataBytes + 44)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    return reader != nullptr && static_cast<int>(reader->numChannels) == channels && reader->lengthInSamples == frames
        && reader->bitsPerSample == 16;
}

} // namespace

void renderExport(const ExportSource& source, const juce::File& target, float strengthOffsetDb,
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
            // A copy per channel, so the offset is added once to each engine's sets and the
            // source's timeline stays as it is.
            ParameterSet shifted = entry.second;
            shifted.threshold_db += strengthOffsetDb;
            engines.back().add_parameters(entry.first, shifted);
        }
    }

    // Written under a hidden name beside the target, renamed when complete.
    const std::string targetPath = target.getFullPathName().toStdString();
    // An empty path or an existing directory is refused before any temporary file is made.
    if (target == juce::File() || target.isDirectory())
        throw std::runtime_error("Failed to open WAV file for writing: " + targetPath);
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    const std::string temporaryPath = temporary.getFile().getFullPathName().toStdString();

    int framesFlushed = 0;
    {
        std::unique_ptr<WavFileWriter> writer;
        try
        {
            writer = std::make_unique<WavFileWriter>(temporaryPath, numChannels, source.sampleRate);
        }
        catch (const std::runtime_error& error)
        {
            // The writer's message names the hidden file; the target's path replaces it so the
            // caller sees the file it asked for.
            throw std::runtime_error(replaceAll(error.what(), temporaryPath, targetPath));
        }

        Eigen::VectorXf input = Eigen::VectorXf::Zero(hopSize);
        Eigen::VectorXf output = Eigen::VectorXf::Zero(hopSize);
        std::vector<float> interleaved(static_cast<std::size_t>(numChannels) * writeBlockFrames, 0.0f);

        // Priming: the engines' first 768 output samples are discarded, so
        // file frame n is engine output sample n + 768 (input frame n - 768).
        for (int hop = 0; hop < EngineTiming::exportPrimingHops; ++hop)
        {
            const int frames = std::min(hopSize, numSamples - hopSize * hop);
            if (frames <= 0)
                break;
            for (int k = 0; k < numChannels; ++k)
            {
                fillHop(input, source.audio, k, hopSize * hop, frames);
                engines[static_cast<std::size_t>(k)].process_streaming(input, output);
            }
        }

        if (numSamples > 0)
        {
            // Input resumes after the priming hops while output counts from file frame 0, so the
            // engines stay exportPrimingHops hops ahead of what is kept.
            int inPos = EngineTiming::exportPrimingHops * hopSize;
            int written = 0;
            int framesBuffered = 0;
            for (;;)
            {
                if (cancelled.load())
                    break;

                // Once the input is used up, frames is zero or less and the engines get silence,
                // which pushes out the delayed tail of the last frames; keep cuts the final hop's
                // output at numSamples.
                const int frames = std::min(hopSize, numSamples - inPos);
                const int keep = std::min(hopSize, numSamples - written);
                for (int k = 0; k < numChannels; ++k)
                {
                    if (frames > 0 && inPos < numSamples)
                        fillHop(input, source.audio, k, inPos, frames);
                    else
                        input.setZero();
                    engines[static_cast<std::size_t>(k)].process_streaming(input, output);
                    for (int f = 0; f < keep; ++f)
                        interleaved[static_cast<std::size_t>(framesBuffered + f) * numChannels + k] = output[f];
                }
                framesBuffered += keep;
                written += keep;
                inPos += frames;

                if (framesBuffered >= writeBlockFrames || written >= numSamples)
                {
                    // A cancel that arrives between the top of the hop and here drops the block,
                    // which leaves framesFlushed short of numSamples.
                    if (!cancelled.load())
                    {
                        writer->writeInterleaved(interleaved.data(), framesBuffered);
                        framesFlushed += framesBuffered;
                    }
                    std::fill(interleaved.begin(), interleaved.end(), 0.0f);
                    framesBuffered = 0;
                }

                if (progress)
                    progress(static_cast<float>(written) / static_cast<float>(numSamples));

                if (written >= numSamples)
                    break;
            }
        }
    } // the writer finishes the file here

    if (framesFlushed != numSamples)
        return; // cancelled: the temporary file goes, the target stays as it was

    // Checked only after the writer's scope has closed the file; on a throw the temporary file is
    // deleted and the target stays as it was.
    if (!isCompleteWav(temporary.getFile(), numChannels, numSamples))
        throw std::runtime_error("Failed to write WAV file: " + targetPath);
    if (!temporary.overwriteTargetFileWithTemporary())
        throw std::runtime_error("Failed to write WAV file: " + targetPath);
}

} // namespace nelvaro
