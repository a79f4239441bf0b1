#include "pipeline/audio_source.h"

#include "pipeline/header_check.h"
#include "pipeline/mp3_audio_format.h"
#include "pipeline/vorbis_audio_format.h"

#include <cstring>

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
    const juce::int64 dataBytes = layout.framesPresent * layout.bytesPerFrame();
    auto spliced = std::make_unique<SplicedInputStream>(aiff ? canonicalAiffHeader(layout) : canonicalWavHeader(layout),
                                                        std::move(in), layout.dataStart, dataBytes);
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (aiff)
        reader.reset(juce::AiffAudioFormat().createReaderFor(spliced.release(), true));
    else
        reader.reset(juce::WavAudioFormat().createReaderFor(spliced.release(), true));
    if (reader == nullptr || reader->numChannels != static_cast<unsigned int>(layout.numChannels)
        || reader->bitsPerSample != static_cast<unsigned int>(layout.bytesPerSample * 8)
        || reader->usesFloatingPointData != layout.isFloat)
        return {SourceStatus::damaged, nullptr};
    reader->lengthInSamples = layout.framesPresent;
    reader->sampleRate = layout.sampleRate;
    return {SourceStatus::ok, std::move(reader), layout.framesDeclared};
}

// FLAC: the framework pads a cut file with silence up to the length in its
// stream header (and keeps only 32 bits of it), so the frames are counted by
// decoding the stream once with that length hidden from the decoder.
OpenedSource openFlac(std::unique_ptr<juce::InputStream> in, const StopCheck& stop)
{
    // An ID3v2 tag in front of the stream is skipped, as the decoder does.
    std::int64_t start = 0;
    std::uint8_t id3[10];
    if (in->setPosition(0) && in->read(id3, 10) == 10 && std::memcmp(id3, "ID3", 3) == 0)
        start = 10 + ((id3[5] & 0x10) != 0 ? 10 : 0)
                + ((static_cast<std::int64_t>(id3[6] & 0x7F) << 21) | ((id3[7] & 0x7F) << 14) | ((id3[8] & 0x7F) << 7)
                   | (id3[9] & 0x7F));
    // "fLaC", then the stream info block: its header, and at offset 21 the
    // low half of the byte that starts the 36-bit sample count.
    std::uint8_t head[26];
    if (!in->setPosition(start) || in->read(head, 26) != 26 || std::memcmp(head, "fLaC", 4) != 0
        || (head[4] & 0x7F) != 0)
        return {SourceStatus::notReadable, nullptr};
    const std::uint64_t declared =
        (static_cast<std::uint64_t>(head[21] & 0x0F) << 32) | (static_cast<std::uint64_t>(head[22]) << 24)
        | (static_cast<std::uint64_t>(head[23]) << 16) | (static_cast<std::uint64_t>(head[24]) << 8) | head[25];

    juce::int64 frames = -1;
    {
        auto hidden = std::make_unique<StoppableInputStream>(in.get(), false, stop);
        hidden->maskBytes(start + 21, {0xF0, 0, 0, 0, 0});
        hidden->setPosition(0);
        std::unique_ptr<juce::AudioFormatReader> counter(
            juce::FlacAudioFormat().createReaderFor(hidden.release(), true));
        if (counter != nullptr)
            frames = counter->lengthInSamples;
    }
    if (stop && stop())
        return {SourceStatus::stopped, nullptr};
    if (frames < 0)
        return {SourceStatus::notReadable, nullptr};
    if (frames == 0 && declared > 0)
        return {SourceStatus::damaged, nullptr};
    in->setPosition(0);
    std::unique_ptr<juce::AudioFormatReader> reader(juce::FlacAudioFormat().createReaderFor(in.release(), true));
    if (reader == nullptr)
        return {SourceStatus::notReadable, nullptr};
    reader->lengthInSamples = frames;
    return {SourceStatus::ok, std::move(reader), declared > 0 ? static_cast<std::int64_t>(declared) : -1};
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
        return openFlac(std::move(stream), stop);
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
