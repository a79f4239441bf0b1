#include "pipeline/files/working_copy.h"

#include "core/diagnostics.h"
#include "pipeline/available_memory.h"
#include "pipeline/decoding/audio_source.h"
#include "pipeline/decoding/decoding_format.h"
#include "pipeline/files/free_space.h"
#include "pipeline/files/wav16_file.h"
#include "pipeline/files/wav_file_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace nelvaro {

namespace {

constexpr int decodeBlock = 65536;
// The most a 16-bit WAV header takes (the 64-bit form for many channels).
constexpr std::uint64_t wavHeaderBytes = 256;

bool isSeparator(char c)
{
    return c == '/' || c == static_cast<char>(juce::File::getSeparatorChar());
}

bool isRegularFile(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa
    {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}

// Reads the source front to back and finds where its audio really ends: a
// decoder may declare more frames than it can deliver (the framework's MP3
// decoder reports twice the length of 16 to 24 kHz files; a truncated WAV
// declares the length of the whole file). Frames past the real end are not
// handed out.
class CheckedSource final : public juce::AudioSource
{
public:
    // direct, when given, reads the same frames as the reader straight from a
    // 16-bit PCM WAV file.
    CheckedSource(juce::AudioFormatReader& reader_, std::int64_t declaredLength, const Wav16File* direct_)
        : reader(reader_),
          direct(direct_),
          end(declaredLength)
    {
    }

    // The number of frames the source delivers; may shrink while reading.
    std::int64_t length() const { return end; }
    bool wasTruncated() const { return truncated; }

    // Reads up to n frames from the current position into dest (planar,
    // reader's channel count); returns the frames that are real audio. The
    // rest of the n frames is zero.
    int read(float* const* dest, int n)
    {
        const int channels = static_cast<int>(reader.numChannels);
        const int want = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(n, end - position)));
        // Cleared first: a decoder that reports success without writing every
        // sample must leave silence, never what the memory held before.
        for (int c = 0; c < channels; ++c)
            std::fill(dest[c], dest[c] + n, 0.0f);
        if (want == 0)
            return 0;
        if (direct != nullptr)
        {
            const int delivered = direct->read(dest, channels, position, want);
            if (delivered < want)
            {
                end = position + delivered;
                truncated = true;
            }
            position += delivered;
            return delivered;
        }
        int got = want;
        if (!reader.read(dest, channels, position, want))
        {
            // The decoder ran out inside this block: find how much of it it can
            // deliver (reads of a prefix succeed exactly while they stay within
            // the real audio), then read that prefix again.
            int lo = 0, hi = want; // lo succeeds, hi fails
            while (hi - lo > 1)
            {
                const int mid = lo + (hi - lo) / 2;
                if (reader.read(dest, channels, position, mid))
                    lo = mid;
                else
                    hi = mid;
            }
            got = lo;
            for (int c = 0; c < channels; ++c)
                std::fill(dest[c], dest[c] + n, 0.0f);
            if (got > 0)
                reader.read(dest, channels, position, got);
            end = position + got;
            truncated = true;
        }
        position += got;
        return got;
    }

    void prepareToPlay(int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override
    {
        const int channels = static_cast<int>(reader.numChannels);
        scratch.setSize(channels, info.numSamples, false, false, true);
        read(scratch.getArrayOfWritePointers(), info.numSamples);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            if (c < channels)
                info.buffer->copyFrom(c, info.startSample, scratch, c, 0, info.numSamples);
            else
                info.buffer->clear(c, info.startSample, info.numSamples);
        }
    }

private:
    juce::AudioFormatReader& reader;
    const Wav16File* direct;
    std::int64_t end;
    std::int64_t position = 0;
    bool truncated = false;
    juce::AudioBuffer<float> scratch;
};

} // namespace

std::string fileStem(const std::string& path)
{
    std::size_t start = 0;
    for (std::size_t i = path.size(); i > 0; --i)
    {
        if (isSeparator(path[i - 1]))
        {
            start = i;
            break;
        }
    }
    const std::string name = path.substr(start);
    if (name == "." || name == "..")
        return name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::string workingCopyPath(const std::string& inputPath, const std::string& outputDir)
{
    std::string path = outputDir;
    if (path.empty() || !isSeparator(path.back()))
        path += static_cast<char>(juce::File::getSeparatorChar());
    return path + fileStem(inputPath) + ".wav";
}

WorkingCopyInfo decodeToWorkingCopy(juce::AudioFormatReader& source, const std::string& inputPath,
                                    const std::string& wavPath, const StopCheck& stop, const Wav16File* direct)
{
    WorkingCopyInfo info;
    if (source.numChannels < 1 || source.numChannels > static_cast<unsigned int>(maxSourceChannels))
        throw std::runtime_error("Unsupported channel count: " + inputPath);
    const double sourceRate = source.sampleRate;
    if (!std::isfinite(sourceRate) || sourceRate < minSourceSampleRate || sourceRate >= maxSourceSampleRate + 1.0)
        throw std::runtime_error("Unsupported sample rate: " + inputPath);
    info.numChannels = static_cast<int>(source.numChannels);
    info.sampleRate = static_cast<int>(sourceRate); // truncated toward zero
    const std::int64_t declared = std::max<std::int64_t>(0, source.lengthInSamples);
    const bool resample = !(std::fabs(sourceRate - info.sampleRate) < 0.01);
    const double ratio = sourceRate / info.sampleRate; // input frames per output frame
    const auto outputFrames = [&](std::int64_t inputFrames) {
        return resample ? static_cast<std::int64_t>(std::ceil(static_cast<double>(inputFrames) / ratio)) : inputFrames;
    };
    if (outputFrames(declared) > maxWorkingCopyFrames)
        throw std::runtime_error("Audio file is too long: " + inputPath);
    // Room for the copy on disk, and for its audio in memory once it is
    // opened, before anything is written.
    const auto totalSamples =
        static_cast<std::uint64_t>(outputFrames(declared)) * static_cast<std::uint64_t>(info.numChannels);
    requireDiskSpace(wavHeaderBytes + totalSamples * sizeof(std::int16_t), wavPath);
    requireMemory(totalSamples * sizeof(float), inputPath);

    const juce::File out(juce::String::fromUTF8(wavPath.c_str()));
    auto stream = openReplacingOutputStream(out);
    if (stream == nullptr)
        throw std::runtime_error("Cannot open output file: " + wavPath);
    std::unique_ptr<juce::AudioFormatWriter> writer = createWav16Writer(stream, info.numChannels, info.sampleRate);
    if (writer == nullptr)
        throw std::runtime_error("Cannot create WAV writer: " + wavPath);

    if (direct != nullptr
        && (direct->getNumChannels() != static_cast<int>(source.numChannels)
            || direct->getLengthInFrames() != declared))
        direct = nullptr;
    CheckedSource checked(source, declared, direct);
    juce::AudioBuffer<float> buffer(info.numChannels, decodeBlock);
    std::int64_t written = 0;
    const auto stopNow = [&] { return info.stopped = info.stopped || (stop && stop()); };
    if (!resample)
    {
        while (written < checked.length() && !stopNow())
        {
            const int n = static_cast<int>(std::min<std::int64_t>(checked.length() - written, decodeBlock));
            const int got = checked.read(buffer.getArrayOfWritePointers(), n);
            if (got <= 0)
                break;
            if (!writeFloatsAs16BitSteps(*writer, buffer.getArrayOfReadPointers(), info.numChannels, got))
                throw std::runtime_error("Cannot write output file: " + wavPath);
            written += got;
        }
    }
    else
    {
        juce::ResamplingAudioSource resampler(&checked, false, info.numChannels);
        resampler.setResamplingRatio(ratio);
        resampler.prepareToPlay(decodeBlock, info.sampleRate);
        // The target shrinks when the decoder turns out to hold fewer frames.
        while (written < outputFrames(checked.length()) && !stopNow())
        {
            const int n = static_cast<int>(std::min<std::int64_t>(outputFrames(checked.length()) - written, decodeBlock));
            resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, n));
            const int keep = static_cast<int>(std::min<std::int64_t>(n, outputFrames(checked.length()) - written));
            if (keep <= 0)
                break;
            if (!writeFloatsAs16BitSteps(*writer, buffer.getArrayOfReadPointers(), info.numChannels, keep))
                throw std::runtime_error("Cannot write output file: " + wavPath);
            written += keep;
        }
        resampler.releaseResources();
    }
    // A stop inside the decoder ends its reads early, which looks like a
    // source that ends there.
    stopNow();
    finishWav16Writer(writer, out); // completes the header and closes the file, reporting nothing

    // The last buffered bytes and the header reach the disk only now: a disk
    // that filled at this moment leaves a short file.
    if (!info.stopped && !isComplete16BitWav(out, info.numChannels, static_cast<int>(written)))
        throw std::runtime_error("Cannot write output file: " + wavPath);

    info.numSamples = static_cast<int>(written);
    info.truncated = checked.wasTruncated();
    return info;
}

WorkingCopyInfo makeWorkingCopy(const std::string& inputPath, const std::string& wavPath, const StopCheck& stop,
                                const std::function<void()>& onOpened)
{
    // Only regular files are opened: a directory has no audio and opening a
    // FIFO would block the thread.
    OpenedSource source;
    if (isRegularFile(inputPath))
        source = openAudioSource(juce::File(juce::String::fromUTF8(inputPath.c_str())), stop);
    switch (source.status)
    {
    case SourceStatus::ok:
        break;
    case SourceStatus::stopped:
    {
        WorkingCopyInfo info;
        info.stopped = true;
        return info;
    }
    case SourceStatus::damaged:
        throw std::runtime_error("Audio file is damaged: " + inputPath);
    case SourceStatus::unsupportedEncoding:
        throw std::runtime_error("Unsupported audio encoding: " + inputPath);
    case SourceStatus::notReadable:
    default:
        throw std::runtime_error("Cannot open audio file: " + inputPath);
    }

    // Never write the working copy over the file being read.
    if (sameFile(inputPath, wavPath))
        throw std::runtime_error("Cannot open output file: " + wavPath);

    if (onOpened)
        onOpened();
    if (source.framesDeclared > source.reader->lengthInSamples)
        log_diagnostic("Audio file ends early: " + std::to_string(source.reader->lengthInSamples) + " of "
                       + std::to_string(source.framesDeclared) + " frames present: " + inputPath);
    // A 16-bit PCM WAV source is read straight from the file.
    std::unique_ptr<Wav16File> direct;
    if (source.reader->bitsPerSample == 16 && !source.reader->usesFloatingPointData)
        direct = std::make_unique<Wav16File>(inputPath);
    WorkingCopyInfo info = decodeToWorkingCopy(*source.reader, inputPath, wavPath, stop,
                                               direct != nullptr && direct->isReadable() ? direct.get() : nullptr);
    // Every reader delivers the frames it counted on opening: one that comes
    // up short read a file that was cut or changed since, which is damaged,
    // not shorter.
    const auto* counted = dynamic_cast<const OpeningReader*>(source.reader.get());
    if (!info.stopped && (info.truncated || (counted != nullptr && counted->endedEarly())))
        throw std::runtime_error("Audio file is damaged: " + inputPath);
    return info;
}

} // namespace nelvaro
