/*
 * Opens an audio file for the pipeline by picking a decoder from the extension, taken in lower
 * case and without its leading dot. WAV and AIFF go through openPcm, which walks the chunks itself
 * and then splices a canonical header onto only the audio bytes present before the framework's
 * reader sees the stream. FLAC, Ogg and MP3 go to their own format classes' open. A null stream, a
 * missing file or an unknown extension gives a default OpenedSource, and readableExtensions lists
 * the seven extensions the dispatch accepts.
 */
#include "pipeline/audio_source.h"

#include "pipeline/flac_audio_format.h"
#include "pipeline/header_check.h"
#include "pipeline/mp3_audio_format.h"
#include "pipeline/vorbis_audio_format.h"

namespace nelvaro {

namespace {

// WAV and AIFF: the chunks are checked by our own walk; the framework's reader
// then sees a clean header followed by exactly the audio bytes present, so
// none of the file's other chunks (metadata of any claimed size) reach it.
OpenedSource openPcm(std::unique_ptr<juce::InputStream> in, bool aiff, const StopCheck& stop)
{
    const HeaderCheck check = aiff ? checkAiffHeader(*in, stop) : checkWavHeader(*in, stop);
    if (check.status != SourceStatus::ok)
        return {check.status, nullptr};
    const PcmLayout& layout = check.layout;
    // Only the frames actually present count, not the declared ones: with a bytesPerFrame of 4,
    // 1000 present frames give 4000 bytes, however many the header claims.
    const juce::int64 dataBytes = layout.framesPresent * layout.bytesPerFrame();
    auto spliced = std::make_unique<SplicedInputStream>(aiff ? canonicalAiffHeader(layout) : canonicalWavHeader(layout),
                                                        std::move(in), layout.dataStart, dataBytes);
    // The spliced stream is released into createReaderFor with deleteStreamIfOpeningFails true, so
    // it is owned either by the new reader or by the framework's failure path.
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (aiff)
        reader.reset(juce::AiffAudioFormat().createReaderFor(spliced.release(), true));
    else
        reader.reset(juce::WavAudioFormat().createReaderFor(spliced.release(), true));
    // The framework reads the canonical header on its own, so its channels, bit depth and float
    // flag must agree with the checked layout; any disagreement is reported as damage.
    if (reader == nullptr || reader->numChannels != static_cast<unsigned int>(layout.numChannels)
        || reader->bitsPerSample != static_cast<unsigned int>(layout.bytesPerSample * 8)
        || reader->usesFloatingPointData != layout.isFloat)
        return {SourceStatus::damaged, nullptr};
    // The length and rate are set from the walked layout, so reads stop at the frames present
    // rather than at what the framework derived.
    reader->lengthInSamples = layout.framesPresent;
    reader->sampleRate = layout.sampleRate;
    return {SourceStatus::ok, std::move(reader), layout.framesDeclared};
}

} // namespace

OpenedSource openAudioSource(std::unique_ptr<juce::InputStream> stream, const juce::String& extension,
                             const StopCheck& stop)
{
    if (stream == nullptr)
        return {};
    // For example, ".WAV" becomes "wav".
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
