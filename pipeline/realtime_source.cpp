#include "pipeline/realtime_source.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <juce_audio_formats/juce_audio_formats.h>

#include "pipeline/audio_file_reader.h"
#include "pipeline/wav_file_writer.h"

namespace nelvaro {

namespace {

constexpr int ringMask = RealtimeNelvaro::ringSize - 1;
static_assert((RealtimeNelvaro::ringSize & ringMask) == 0, "the ring size must be a power of two");

// Copies n samples into a ring starting at a slot, wrapping at the end.
void writeRing(std::vector<float>& ring, int slot, const float* source, int n)
{
    const int first = std::min(n, RealtimeNelvaro::ringSize - slot);
    std::copy(source, source + first, ring.data() + slot);
    std::copy(source + first, source + n, ring.data());
}

// Copies n samples out of a ring starting at a slot, wrapping at the end.
void readRing(const std::vector<float>& ring, int slot, float* destination, int n)
{
    const int first = std::min(n, RealtimeNelvaro::ringSize - slot);
    std::copy(ring.data() + slot, ring.data() + slot + first, destination);
    std::copy(ring.data(), ring.data() + (n - first), destination + first);
}

// Fills a hop with count samples of a channel from a frame on, then zeros.
void fillHop(Eigen::VectorXf& hop, const juce::AudioBuffer<float>& audio, int channel, std::int64_t frame, int count)
{
    float* out = hop.data();
    const int n = std::max(0, count);
    if (n > 0)
        std::copy_n(audio.getReadPointer(channel, static_cast<int>(frame)), n, out);
    std::fill(out + n, out + hop.size(), 0.0f);
}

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
    const juce::int64 dataBytes = static_cast<juce::int64>(frames) * channels * 2;
    if (file.getSize() < dataBytes + 44)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    return reader != nullptr && static_cast<int>(reader->numChannels) == channels
        && reader->lengthInSamples == frames && reader->bitsPerSample == 16;
}

} // namespace

RealtimeNelvaro::RealtimeNelvaro()
    : hopInput(Eigen::VectorXf::Zero(hopSize)), hopOutput(Eigen::VectorXf::Zero(hopSize))
{
}

// Members go in reverse order of declaration: rings, hop vectors, engines,
// timeline, then the audio.
RealtimeNelvaro::~RealtimeNelvaro() = default;

void RealtimeNelvaro::loadResult(const ProcessResult& result)
{
    // A seek stored before this result belongs to the previous file.
    pendingSeek.store(-1);
    resetEngine();

    try
    {
        if (result.numChannels < 0 || result.numSamples < 0)
            throw std::invalid_argument("RealtimeNelvaro::loadResult: invalid channel count or length");

        numChannels = result.numChannels;
        sampleRate = result.sampleRate;
        numSamples = result.numSamples;
        timeline = result.timeline;

        AudioFileReader reader(result.wavPath);

        originalBuffer.setSize(numChannels, numSamples);
        originalBuffer.clear();

        if (numChannels > 0 && numSamples > 0)
        {
            // The scratch buffer takes the file's own frames; channels the
            // result does not count are skipped, missing ones stay silent.
            const int fileChannels = reader.getNumChannels();
            const int copiedChannels = std::min(numChannels, fileChannels);
            std::vector<float> scratch(static_cast<std::size_t>(std::max(numChannels, fileChannels)) * fileBlockFrames,
                                       0.0f);
            int framesLoaded = 0;
            while (framesLoaded < numSamples)
            {
                const int wanted = std::min(numSamples - framesLoaded, fileBlockFrames);
                const int got = reader.readInterleaved(scratch.data(), wanted);
                if (got <= 0)
                    break; // frames the file does not deliver stay silent
                for (int channel = 0; channel < copiedChannels; ++channel)
                {
                    float* destination = originalBuffer.getWritePointer(channel, framesLoaded);
                    const float* source = scratch.data() + channel;
                    for (int frame = 0; frame < got; ++frame)
                        destination[frame] = source[static_cast<std::size_t>(frame) * fileChannels];
                }
                framesLoaded += got;
            }
        }

        channelProcessors.reserve(static_cast<std::size_t>(numChannels));
        for (int channel = 0; channel < numChannels; ++channel)
            channelProcessors.push_back(ChannelProcessor{SpectralProcessor(sampleRate, historyFrames), 0.0f});

        for (auto& channel : channelProcessors)
            for (const auto& entry : timeline)
                channel.processor.add_parameters(entry.first, entry.second);

        rings.assign(static_cast<std::size_t>(numChannels), std::vector<float>(ringSize, 0.0f));

        ringReadIndex = 0;
        ringWriteIndex = 0;
        bufferedSamples = 0;
        renderPosition = 0;
        readPosition.store(0);

        loaded = true;
        renderAhead(preRenderSamples);
    }
    catch (...)
    {
        // Leave nothing half-loaded: the source stays silent with length 0.
        resetEngine();
        throw;
    }
}

void RealtimeNelvaro::resetEngine()
{
    loaded = false;
    originalBuffer.setSize(0, 0);
    channelProcessors.clear();
    channelProcessors.shrink_to_fit();
    timeline.clear();
    rings.clear();
    rings.shrink_to_fit();
    ringReadIndex = 0;
    ringWriteIndex = 0;
    bufferedSamples = 0;
    renderPosition = 0;
    numChannels = 0;
    sampleRate = 0;
    numSamples = 0;
    readPosition.store(0);
}

void RealtimeNelvaro::setStrengthDb(float db)
{
    strengthDb.store(db);
}

void RealtimeNelvaro::setPlayOriginal(bool shouldPlayOriginal)
{
    playOriginal.store(shouldPlayOriginal);
}

void RealtimeNelvaro::cancelExport()
{
    exportCancelled.store(true);
}

void RealtimeNelvaro::prepareToPlay(int, double)
{
    // The source plays at the working copy's rate; the caller resamples.
}

void RealtimeNelvaro::releaseResources()
{
}

void RealtimeNelvaro::setNextReadPosition(juce::int64 newPosition)
{
    const std::int64_t position = std::max<std::int64_t>(0, newPosition);
    readPosition.store(position);
    pendingSeek.store(position);
}

juce::int64 RealtimeNelvaro::getNextReadPosition() const
{
    return readPosition.load();
}

juce::int64 RealtimeNelvaro::getTotalLength() const
{
    return numSamples;
}

bool RealtimeNelvaro::isLooping() const
{
    return looping;
}

void RealtimeNelvaro::setLooping(bool shouldLoop)
{
    looping = shouldLoop;
}

void RealtimeNelvaro::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    if (!loaded || numChannels == 0)
    {
        info.clearActiveBufferRegion();
        return;
    }

    const std::int64_t seek = pendingSeek.exchange(-1);
    if (seek >= 0)
    {
        applySeek(seek);
        // The seek's own position is where playback continues, even when the
        // previous block stored its end position after the seek was made.
        readPosition.store(seek);
    }

    std::int64_t position = readPosition.load();
    if (position >= numSamples || info.numSamples <= 0)
    {
        info.clearActiveBufferRegion();
        return;
    }

    const int need = static_cast<int>(std::min<std::int64_t>(numSamples - position, info.numSamples));
    if (bufferedSamples < need)
        renderAhead(need - bufferedSamples + hopSize);
    const int served = std::min(bufferedSamples, need);

    if (playOriginal.load())
        serveOriginal(info, position, served);
    else
        serveProcessed(info, served);

    ringReadIndex = (ringReadIndex + served) & ringMask;
    bufferedSamples -= served;

    // A seek stored while this block was served keeps its position.
    readPosition.compare_exchange_strong(position, position + served);
}

void RealtimeNelvaro::serveOriginal(const juce::AudioSourceChannelInfo& info, std::int64_t position, int served)
{
    std::int64_t source = position - originalDelay;
    int lead = 0;
    if (source < 0)
    {
        lead = static_cast<int>(std::min<std::int64_t>(originalDelay - position, served));
        source = 0;
    }
    const int copy = static_cast<int>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(served - lead, numSamples - source)));

    for (int j = 0; j < info.buffer->getNumChannels(); ++j)
    {
        float* out = info.buffer->getWritePointer(j, info.startSample);
        std::fill(out, out + lead, 0.0f);
        if (copy > 0)
            std::copy_n(originalBuffer.getReadPointer(j % numChannels, static_cast<int>(source)), copy, out + lead);
        std::fill(out + lead + copy, out + info.numSamples, 0.0f);
    }
}

void RealtimeNelvaro::serveProcessed(const juce::AudioSourceChannelInfo& info, int served)
{
    for (int j = 0; j < info.buffer->getNumChannels(); ++j)
    {
        float* out = info.buffer->getWritePointer(j, info.startSample);
        readRing(rings[static_cast<std::size_t>(j % numChannels)], ringReadIndex, out, served);
        std::fill(out + served, out + info.numSamples, 0.0f);
    }
}

void RealtimeNelvaro::applySeek(std::int64_t position)
{
    for (auto& channel : channelProcessors)
    {
        // Restart the engine but keep its schedule: reset() empties it, and
        // refilling a map here would allocate on the audio thread. Entries
        // before the seek position change nothing from there on (the engine
        // interpolates between the entries around each position).
        ParameterTimeline schedule;
        schedule.swap(channel.processor.parameters);
        channel.processor.reset();
        channel.processor.parameters.swap(schedule);
        channel.processor.sample_position = position;
    }
    ringReadIndex = 0;
    ringWriteIndex = 0;
    bufferedSamples = 0;
    renderPosition = position;
    renderAhead(preRenderSamples);
}

void RealtimeNelvaro::shiftThresholds(ChannelProcessor& channel)
{
    // The engine looks the hop's set up at its sample position, from the last
    // entry before it and the first entry at or after it; no other entry can
    // change the hop, so only these two carry the strength offset.
    auto& schedule = channel.processor.parameters;
    shiftedEntries[1] = schedule.lower_bound(channel.processor.sample_position);
    shiftedEntries[0] = shiftedEntries[1] == schedule.begin() ? schedule.end() : std::prev(shiftedEntries[1]);
    for (const auto& entry : shiftedEntries)
        if (entry != schedule.end())
            entry->second.threshold_db += channel.strengthDb;
}

void RealtimeNelvaro::restoreThresholds(ChannelProcessor& channel)
{
    // Back to the timeline's exact values (adding and subtracting the offset
    // in single precision would not always give them back).
    auto& schedule = channel.processor.parameters;
    for (const auto& entry : shiftedEntries)
    {
        if (entry == schedule.end())
            continue;
        const auto original = timeline.find(entry->first);
        if (original != timeline.end())
            entry->second.threshold_db = original->second.threshold_db;
        else
            entry->second.threshold_db -= channel.strengthDb;
    }
}

void RealtimeNelvaro::renderAhead(int count)
{
    if (count <= 0)
        return;
    const int hops = static_cast<int>((static_cast<std::int64_t>(count) + hopSize - 1) / hopSize);

    for (int hop = 0; hop < hops; ++hop)
    {
        if (bufferedSamples >= maxBufferedBeforeHop || renderPosition >= numSamples)
            break;

        const float strength = strengthDb.load();
        const int frames = static_cast<int>(std::min<std::int64_t>(hopSize, numSamples - renderPosition));

        for (int k = 0; k < numChannels; ++k)
        {
            auto& channel = channelProcessors[static_cast<std::size_t>(k)];
            channel.strengthDb = strength;
            fillHop(hopInput, originalBuffer, k, renderPosition, frames);

            // The strength shifts the scheduled thresholds for this hop only.
            if (channel.strengthDb != 0.0f)
                shiftThresholds(channel);

            channel.processor.process_streaming(hopInput, hopOutput);

            if (channel.strengthDb != 0.0f)
                restoreThresholds(channel);

            writeRing(rings[static_cast<std::size_t>(k)], ringWriteIndex, hopOutput.data(), hopSize);
        }

        ringWriteIndex = (ringWriteIndex + hopSize) & ringMask;
        bufferedSamples += hopSize;
        renderPosition += frames;
    }
}

bool RealtimeNelvaro::exportToFile(const juce::File& target, float strengthOffsetDb, ExportProgressCallback progress)
{
    // Owned here so that it is released on every way out.
    const ExportProgressCallback callback = std::move(progress);

    if (!loaded)
        return false;

    exportCancelled.store(false);

    std::vector<ChannelProcessor> engines;
    engines.reserve(static_cast<std::size_t>(numChannels));
    for (int channel = 0; channel < numChannels; ++channel)
    {
        engines.push_back(ChannelProcessor{SpectralProcessor(sampleRate, historyFrames), 0.0f});
        for (const auto& entry : timeline)
        {
            ParameterSet shifted = entry.second;
            shifted.threshold_db += strengthOffsetDb;
            engines.back().processor.add_parameters(entry.first, shifted);
        }
    }

    // Written under a hidden name beside the target, renamed when complete.
    const std::string targetPath = target.getFullPathName().toStdString();
    if (target == juce::File() || target.isDirectory())
        throw std::runtime_error("Failed to open WAV file for writing: " + targetPath);
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    const std::string temporaryPath = temporary.getFile().getFullPathName().toStdString();

    int framesFlushed = 0;
    {
        std::unique_ptr<WavFileWriter> writer;
        try
        {
            writer = std::make_unique<WavFileWriter>(temporaryPath, numChannels, sampleRate);
        }
        catch (const std::runtime_error& error)
        {
            throw std::runtime_error(replaceAll(error.what(), temporaryPath, targetPath));
        }

        Eigen::VectorXf input = Eigen::VectorXf::Zero(hopSize);
        Eigen::VectorXf output = Eigen::VectorXf::Zero(hopSize);
        std::vector<float> interleaved(static_cast<std::size_t>(numChannels) * fileBlockFrames, 0.0f);

        // Priming: the engines' first 768 output samples are discarded, so
        // file frame n is engine output sample n + 768 (input frame n - 768).
        for (int hop = 0; hop < 3; ++hop)
        {
            const int frames = std::min(hopSize, numSamples - hopSize * hop);
            if (frames <= 0)
                break;
            for (int k = 0; k < numChannels; ++k)
            {
                fillHop(input, originalBuffer, k, hopSize * hop, frames);
                engines[static_cast<std::size_t>(k)].processor.process_streaming(input, output);
            }
        }

        if (numSamples > 0)
        {
            int inPos = 3 * hopSize;
            int written = 0;
            int framesBuffered = 0;
            for (;;)
            {
                if (exportCancelled.load())
                    break;

                const int frames = std::min(hopSize, numSamples - inPos);
                const int keep = std::min(hopSize, numSamples - written);
                for (int k = 0; k < numChannels; ++k)
                {
                    if (frames > 0 && inPos < numSamples)
                        fillHop(input, originalBuffer, k, inPos, frames);
                    else
                        input.setZero();
                    engines[static_cast<std::size_t>(k)].processor.process_streaming(input, output);
                    for (int f = 0; f < keep; ++f)
                        interleaved[static_cast<std::size_t>(framesBuffered + f) * numChannels + k] = output[f];
                }
                framesBuffered += keep;
                written += keep;
                inPos += frames;

                if (framesBuffered >= fileBlockFrames || written >= numSamples)
                {
                    if (!exportCancelled.load())
                    {
                        writer->writeInterleaved(interleaved.data(), framesBuffered);
                        framesFlushed += framesBuffered;
                    }
                    std::fill(interleaved.begin(), interleaved.end(), 0.0f);
                    framesBuffered = 0;
                }

                if (callback)
                    callback(static_cast<float>(written) / static_cast<float>(numSamples));

                if (written >= numSamples)
                    break;
            }
        }
    } // the writer finishes the file here

    if (framesFlushed != numSamples)
        return false; // cancelled: the temporary file goes, the target stays as it was

    if (!isCompleteWav(temporary.getFile(), numChannels, numSamples))
        throw std::runtime_error("Failed to write WAV file: " + targetPath);
    if (!temporary.overwriteTargetFileWithTemporary())
        throw std::runtime_error("Failed to write WAV file: " + targetPath);
    return true;
}

} // namespace nelvaro
