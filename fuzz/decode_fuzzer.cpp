// libFuzzer target: any bytes through the road from a source file to its
// working copy (openAudioSource's checks and decoders, then
// decodeToWorkingCopy writing the 16-bit WAV). The first byte picks the
// extension the bytes arrive under (wav, aiff, flac, ogg, mp3), as the
// extension picks the decoder in the application; the rest is the file.
//
// Beyond the sanitizers' own reports, a run fails (abort) when a reader
// declares, or the working copy receives, more frames than the bytes can
// hold (a header's claim taken for audio, silence padded in for audio that is
// not there), or fewer frames than the reader counted on opening.
#include "core/diagnostics.h"
#include "pipeline/decoding/audio_source.h"
#include "pipeline/decoding/decoding_format.h"
#include "pipeline/files/working_copy.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const char* const extensions[] = { "wav", "aiff", "flac", "ogg", "mp3" };

// The most frames `bytes` bytes of each format can carry: PCM one container
// per channel and frame; FLAC a frame of up to 65,535 samples in about ten
// bytes, and as much silence again in place of frames lost to damage;
// Vorbis a packet of up to 4,096 frames in two bytes with its lacing; MPEG
// audio 1,152 samples in frames of at least a few bytes. The compressed
// bounds are loose: they catch claims of hours in a few bytes.
std::int64_t frameBound(const std::string& ext, std::int64_t bytes, const juce::AudioFormatReader& reader)
{
    if (ext == "wav" || ext == "aiff")
        return bytes / std::max<std::int64_t>(1, reader.numChannels * (reader.bitsPerSample / 8));
    if (ext == "flac")
        return bytes * 16384;
    if (ext == "ogg")
        return bytes * 4096;
    return bytes * 1152;
}

// Decoding writes a file: at most this many samples, so that a few bytes of
// compressed silence do not turn every run into a long write.
constexpr std::int64_t maxDecodedSamples = std::int64_t { 1 } << 22;

const std::string& outputPath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/nelvaro_decode_fuzzer_"
            + std::to_string(::getpid()) + ".wav";
    }();
    return path;
}

void fail(const std::string& what)
{
    std::fprintf(stderr, "nelvaro_decode_fuzzer: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Diagnostics ("Audio file ends early: ...") are expected here.
    nelvaro::set_diagnostic_sink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string ext = extensions[data[0] % 5];
    const auto bytes = static_cast<std::int64_t>(size - 1);
    auto stream = std::make_unique<juce::MemoryInputStream>(data + 1, size - 1, false);
    nelvaro::OpenedSource source = nelvaro::openAudioSource(std::move(stream), ext);
    if (source.status != nelvaro::SourceStatus::ok)
    {
        if (source.reader != nullptr)
            fail("a reader came with a failure");
        return 0;
    }
    juce::AudioFormatReader& reader = *source.reader;
    const std::int64_t bound = frameBound(ext, bytes, reader);
    if (reader.lengthInSamples < 0 || reader.lengthInSamples > bound)
        fail(ext + ": " + std::to_string(reader.lengthInSamples) + " frames declared in " + std::to_string(bytes)
             + " bytes");
    if (reader.lengthInSamples * std::max<std::int64_t>(1, reader.numChannels) > maxDecodedSamples)
        return 0;
    // The working copy goes with the run (a run that aborts keeps it beside its input).
    struct RemoveCopyAtEnd
    {
        ~RemoveCopyAtEnd() { std::remove(outputPath().c_str()); }
    } removeCopyAtEnd;
    nelvaro::WorkingCopyInfo info;
    try
    {
        info = nelvaro::decodeToWorkingCopy(reader, "fuzz." + ext, outputPath());
    }
    catch (const std::runtime_error&)
    {
        return 0; // a refused source (channels, rate, length) or a full disk
    }
    // The working copy holds what the reader delivered (resampled to a
    // slightly lower integer rate at most): never more.
    if (info.numSamples < 0 || info.numSamples > reader.lengthInSamples)
        fail(ext + ": " + std::to_string(info.numSamples) + " frames written of " + std::to_string(reader.lengthInSamples));
    // Bytes that do not change are read as they were counted on opening:
    // every frame counted is delivered (a shortfall is what a file cut after
    // it was opened looks like, and the application refuses it as damaged).
    const auto* counted = dynamic_cast<const nelvaro::OpeningReader*>(&reader);
    if (info.truncated || counted == nullptr || counted->endedEarly())
        fail(ext + ": " + std::to_string(info.numSamples) + " frames read of the "
             + std::to_string(reader.lengthInSamples) + " counted");
    const juce::File copy(outputPath());
    const std::int64_t expectedSize = info.numChannels <= 2 ? 104 + std::int64_t { info.numSamples } * info.numChannels * 2 : -1;
    if (expectedSize >= 0 && copy.getSize() != expectedSize)
        fail(ext + ": working copy of " + std::to_string(copy.getSize()) + " bytes for " + std::to_string(info.numSamples)
             + " frames");
    return 0;
}
