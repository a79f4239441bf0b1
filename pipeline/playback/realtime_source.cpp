#include "pipeline/playback/realtime_source.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <juce_audio_formats/juce_audio_formats.h>

#include "pipeline/available_memory.h"
#include "pipeline/playback/hop_input.h"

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
    // Memory texts name the file the user opened, not its working copy.
    const std::string& openedPath = result.inputPath.empty() ? result.wavPath : result.inputPath;

    // A seek stored before this result belongs to the previous file.
    pendingSeek.store(-1);
    // The previous file's audio goes before the next one's is read.
    resetEngine();

    try
    {
        if (result.numChannels < 0 || result.numSamples < 0)
            throw std::invalid_argument("RealtimeNelvaro::loadResult: invalid channel count or length");

        PreparedAudio prepared;
        const auto& offered = result.preparedAudio;
        if (offered != nullptr && offered->scheduled && !offered->stopped && offered->wavPath == result.wavPath
            && offered->numChannels == result.numChannels && offered->sampleRate == result.sampleRate
            && offered->numSamples == result.numSamples && sameTimeline(offered->timeline, result.timeline))
        {
            // Taken whole: what is left behind is an empty PreparedAudio.
            prepared = std::exchange(*offered, PreparedAudio{});
        }
        else
        {
            prepared =
                prepareAudio(result.wavPath, result.numChannels, result.sampleRate, result.numSamples, {}, openedPath);
            scheduleTimeline(prepared, result.timeline);
        }

        numChannels = prepared.numChannels;
        sampleRate = prepared.sampleRate;
        numSamples = prepared.numSamples;
        timeline = std::move(prepared.timeline);
        originalBuffer = std::move(prepared.audio);
        channelProcessors = std::move(prepared.engines);

        rings.assign(static_cast<std::size_t>(numChannels), std::vector<float>(ringSize, 0.0f));

        ringReadIndex = 0;
        ringWriteIndex = 0;
        bufferedSamples = 0;
        renderPosition = 0;
        readPosition.store(0);

        loaded = true;
        renderAhead(preRenderSamples);
    }
    catch (const std::bad_alloc&)
    {
        resetEngine();
        throw std::runtime_error(notEnoughMemoryText(openedPath));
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
    const bool original = playOriginal.load();

    // The resampler asks for about ratio x the device's block (35,669 frames
    // for 768 kHz on a 44.1 kHz device with blocks of 2,048), more than the
    // rings hold: the block is rendered and served in pieces of at most what
    // they hold. A block that fits is served in one piece.
    int served = 0;
    while (served < need)
    {
        const int wanted = need - served;
        if (bufferedSamples < wanted)
            renderAhead(wanted - bufferedSamples + hopSize);
        const int piece = std::min(bufferedSamples, wanted);
        if (piece <= 0)
            break;

        if (original)
            serveOriginal(info, position + served, served, piece);
        else
            serveProcessed(info, served, piece);

        ringReadIndex = (ringReadIndex + piece) & ringMask;
        bufferedSamples -= piece;
        served += piece;
    }

    for (int j = 0; j < info.buffer->getNumChannels(); ++j)
    {
        float* out = info.buffer->getWritePointer(j, info.startSample);
        std::fill(out + served, out + info.numSamples, 0.0f);
    }

    // A seek stored while this block was served keeps its position.
    readPosition.compare_exchange_strong(position, position + served);
}

void RealtimeNelvaro::serveOriginal(const juce::AudioSourceChannelInfo& info, std::int64_t position, int offset,
                                    int count)
{
    std::int64_t source = position - originalDelay;
    int lead = 0;
    if (source < 0)
    {
        lead = static_cast<int>(std::min<std::int64_t>(originalDelay - position, count));
        source = 0;
    }
    const int copy =
        static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(count - lead, numSamples - source)));

    for (int j = 0; j < info.buffer->getNumChannels(); ++j)
    {
        float* out = info.buffer->getWritePointer(j, info.startSample + offset);
        std::fill(out, out + lead, 0.0f);
        if (copy > 0)
            std::copy_n(originalBuffer.getReadPointer(j % numChannels, static_cast<int>(source)), copy, out + lead);
        std::fill(out + lead + copy, out + count, 0.0f);
    }
}

void RealtimeNelvaro::serveProcessed(const juce::AudioSourceChannelInfo& info, int offset, int count)
{
    for (int j = 0; j < info.buffer->getNumChannels(); ++j)
    {
        float* out = info.buffer->getWritePointer(j, info.startSample + offset);
        readRing(rings[static_cast<std::size_t>(j % numChannels)], ringReadIndex, out, count);
    }
}

void RealtimeNelvaro::applySeek(std::int64_t position)
{
    // The engines restart at the position and keep their schedules (refilling
    // them would allocate on the audio thread).
    for (auto& channel : channelProcessors)
        channel.processor.seek(position);
    ringReadIndex = 0;
    ringWriteIndex = 0;
    bufferedSamples = 0;
    renderPosition = position;
    renderAhead(preRenderSamples);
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

            // The strength shifts the scheduled thresholds for this hop.
            channel.processor.set_threshold_offset(channel.strengthDb);
            channel.processor.process_streaming(hopInput, hopOutput);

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
    return renderExport({originalBuffer, numChannels, sampleRate, numSamples, timeline}, target, strengthOffsetDb, callback,
                 exportCancelled);
}

} // namespace nelvaro
