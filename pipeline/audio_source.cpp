#include "pipeline/audio_source.h"

#include "pipeline/flac_count.h"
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

// A stream info block whose total is 0 ("not known") makes the framework's
// reader decode the whole stream once more on opening, with no stop check:
// it is given the stream with the counted total written in instead.
std::unique_ptr<juce::InputStream> withFlacTotal(std::unique_ptr<juce::InputStream> in, const FlacCount& count)
{
    constexpr std::int64_t bodySize = 34; // the stream info block's body
    const std::int64_t end = count.streamInfoEnd;
    if (count.declared != 0 || count.frames <= 0 || count.frames >= (std::int64_t{1} << 36) || end < 4 + 4 + bodySize
        || end > in->getTotalLength() || end > (1 << 24))
        return in;
    juce::MemoryBlock head(static_cast<std::size_t>(end));
    if (!in->setPosition(0) || in->read(head.getData(), static_cast<int>(end)) != static_cast<int>(end))
        return in;
    auto* h = static_cast<std::uint8_t*>(head.getData());
    std::uint8_t* blockHeader = h + end - bodySize - 4;
    // "fLaC", then the stream info block's header: type 0, length 34.
    if (std::memcmp(blockHeader - 4, "fLaC", 4) != 0 || (blockHeader[0] & 0x7F) != 0 || blockHeader[1] != 0
        || blockHeader[2] != 0 || blockHeader[3] != bodySize)
        return in;
    // The total is the body's 36 bits from bit 108 on.
    std::uint8_t* total = blockHeader + 4 + 13;
    const auto frames = static_cast<std::uint64_t>(count.frames);
    total[0] = static_cast<std::uint8_t>((total[0] & 0xF0) | ((frames >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        total[1 + i] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
    const juce::int64 rest = in->getTotalLength() - end;
    return std::make_unique<SplicedInputStream>(std::move(head), std::move(in), end, rest);
}

// FLAC: the framework pads a cut file with silence up to the length in its
// stream header (and keeps only 32 bits of it), so the frames are counted by
// decoding the stream once with libFLAC; the framework's reader then reads
// them and must agree with the stream info the count found.
OpenedSource openFlac(std::unique_ptr<juce::InputStream> in, const StopCheck& stop)
{
    const FlacCount count = countFlacFrames(*in, stop);
    if (count.status != SourceStatus::ok)
        return {count.status, nullptr};
    in = withFlacTotal(std::move(in), count);
    in->setPosition(0);
    std::unique_ptr<juce::AudioFormatReader> reader(juce::FlacAudioFormat().createReaderFor(in.release(), true));
    if (reader == nullptr)
        return {SourceStatus::notReadable, nullptr};
    if (reader->numChannels != static_cast<unsigned int>(count.channels)
        || reader->bitsPerSample != static_cast<unsigned int>(count.bitsPerSample)
        || reader->sampleRate != static_cast<double>(count.sampleRate))
        return {SourceStatus::damaged, nullptr};
    reader->lengthInSamples = count.frames;
    return {SourceStatus::ok, std::move(reader), count.declared > 0 ? static_cast<std::int64_t>(count.declared) : -1};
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
