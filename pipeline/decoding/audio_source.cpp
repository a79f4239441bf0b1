#include "pipeline/decoding/audio_source.h"

#include "pipeline/decoding/flac_audio_format.h"
#include "pipeline/decoding/header_check.h"
#include "pipeline/decoding/input_streams.h"
#include "pipeline/decoding/mp3_audio_format.h"
#include "pipeline/decoding/vorbis_audio_format.h"

#include <algorithm>
#include <utility>

namespace nelvaro {

namespace {

// WAV and AIFF: the chunks are checked by our own walk; the framework's reader
// then sees a clean header followed by exactly the audio bytes present, so
// none of the file's other chunks (metadata of any claimed size) reach it.
// The framework's reader fills what its stream no longer holds with silence;
// this one fails such a read instead: the file was cut after it was opened,
// and its audio is no longer what was counted.
class PcmReader final : public OpeningReader
{
public:
    PcmReader(juce::InputStream* in, bool aiff_) : OpeningReader(in, aiff_ ? "AIFF file" : "WAV file"), aiff(aiff_) {}

    SourceStatus open(const StopCheck& stop) override
    {
        stopCheck = stop;
        const HeaderCheck check = aiff ? checkAiffHeader(*input, stop) : checkWavHeader(*input, stop);
        if (check.status != SourceStatus::ok)
            return check.status;
        const PcmLayout& layout = check.layout;
        const juce::int64 dataBytes = layout.framesPresent * layout.bytesPerFrame();
        // The spliced stream takes the file over; the framework's reader takes the spliced stream.
        auto owned = std::make_unique<SplicedInputStream>(
            aiff ? canonicalAiffHeader(layout) : canonicalWavHeader(layout),
            std::unique_ptr<juce::InputStream>(std::exchange(input, nullptr)), layout.dataStart, dataBytes);
        spliced = owned.get();
        if (aiff)
            reader.reset(juce::AiffAudioFormat().createReaderFor(owned.release(), true));
        else
            reader.reset(juce::WavAudioFormat().createReaderFor(owned.release(), true));
        if (reader == nullptr || reader->numChannels != static_cast<unsigned int>(layout.numChannels)
            || reader->bitsPerSample != static_cast<unsigned int>(layout.bytesPerSample * 8)
            || reader->usesFloatingPointData != layout.isFloat)
            return SourceStatus::damaged;
        reader->lengthInSamples = layout.framesPresent;
        reader->sampleRate = layout.sampleRate;
        sampleRate = layout.sampleRate;
        numChannels = reader->numChannels;
        bitsPerSample = reader->bitsPerSample;
        usesFloatingPointData = reader->usesFloatingPointData;
        lengthInSamples = layout.framesPresent;
        declared = layout.framesDeclared;
        return SourceStatus::ok;
    }

    std::int64_t framesDeclared() const override { return declared; }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        const bool ok = !streamEndedEarly
                        && reader->readSamples(destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                               numSamples);
        if (ok && !spliced->sourceEndedEarly())
            return true;
        streamEndedEarly = true;
        for (int c = 0; c < numDestChannels; ++c)
            if (destSamples[c] != nullptr)
                std::fill(destSamples[c] + startOffsetInDestBuffer,
                          destSamples[c] + startOffsetInDestBuffer + numSamples, 0);
        return false;
    }

private:
    const bool aiff;
    std::unique_ptr<juce::AudioFormatReader> reader;
    SplicedInputStream* spliced = nullptr; // owned by reader
    std::int64_t declared = -1;
};

OpenedSource openPcm(std::unique_ptr<juce::InputStream> in, bool aiff, const StopCheck& stop)
{
    auto reader = std::make_unique<PcmReader>(in.release(), aiff);
    OpenedSource result;
    result.status = reader->open(stop);
    if (result.status == SourceStatus::ok)
    {
        result.framesDeclared = reader->framesDeclared();
        result.reader = std::move(reader);
    }
    return result;
}

} // namespace

OpenedSource openAudioSource(std::unique_ptr<juce::InputStream> stream, const juce::String& extension,
                             const StopCheck& stop)
{
    if (stream == nullptr)
        return {};
    const juce::String ext = extension.trimCharactersAtStart(".").toLowerCase();
    if (ext == "wav" || ext == "bwf")
        return openPcm(std::move(stream), false, stop);
    if (ext == "aiff" || ext == "aif")
        return openPcm(std::move(stream), true, stop);
    if (ext == "flac")
        return FlacAudioFormat().open(std::move(stream), stop);
    if (ext == "ogg")
        return VorbisAudioFormat().open(std::move(stream), stop);
    if (ext == "mp3")
        return Mp3AudioFormat().open(std::move(stream), stop);
    return {};
}

OpenedSource openAudioSource(const juce::File& file, const StopCheck& stop)
{
    // A directory or a missing file has no audio.
    if (!file.existsAsFile())
        return {};
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return {};
    return openAudioSource(std::move(stream), file.getFileExtension(), stop);
}

juce::StringArray readableExtensions()
{
    return {"wav", "bwf", "aiff", "aif", "flac", "ogg", "mp3"};
}

} // namespace nelvaro
