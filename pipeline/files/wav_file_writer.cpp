#include "pipeline/files/wav_file_writer.h"

#include "core/simd_clones.h"
#include "pipeline/files/descriptor_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace nelvaro {

namespace {

// Frames handed to the framework's writer at a time.
constexpr int intBlockFrames = 8192;

// Float samples as the framework's writer turns them into the 32-bit values
// that it then cuts to the file's 16 bits: -1 and below to the smallest value,
// 1 and above to the largest, everything else (NaN included) scaled by
// 2^31 - 1 in double precision and rounded the way juce::roundToInt rounds
// (the low 32 bits of the scaled value plus 1.5 x 2^52), written out so that
// the loop vectorises (this file is built without trapping floating-point
// operations, which would keep the comparisons from vectorising).
NELVARO_SIMD_CLONES
void toWriterInts(const float* in, int* out, int n)
{
    constexpr double scale = static_cast<double>(std::numeric_limits<int>::max());
    constexpr double roundingOffset = 6755399441055744.0;
    for (int i = 0; i < n; ++i)
    {
        const double sample = in[i];
        const double shifted = scale * sample + roundingOffset;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &shifted, sizeof bits);
        const int rounded = static_cast<int>(static_cast<std::uint32_t>(bits));
        out[i] = sample <= -1.0  ? std::numeric_limits<int>::min()
                 : sample >= 1.0 ? std::numeric_limits<int>::max()
                                 : rounded;
    }
}

// Float samples as the 32-bit values of the nearest 16-bit step (the writer
// keeps the upper 16 bits): scaled by 32,768, saturated to the 16-bit range,
// a NaN as 0, and rounded to a whole number, ties to the even one, by adding
// and taking away 1.5 x 2^23 (whole numbers are the steps of floats of that
// size), which within the range rounds exactly as lrint does. Vectorises as
// the loop above.
NELVARO_SIMD_CLONES
void toStepInts(const float* in, int* out, int n)
{
    constexpr float roundingOffset = 12582912.0f;
    for (int i = 0; i < n; ++i)
    {
        const float scaled = in[i] * 32768.0f;
        float v = scaled >= 32767.0f ? 32767.0f : scaled; // a NaN stays a NaN here
        v = v <= -32768.0f ? -32768.0f : v;
        v = v == v ? v : 0.0f;
        const float rounded = (v + roundingOffset) - roundingOffset;
        out[i] = static_cast<int>(rounded) * 65536;
    }
}

// Converts the frames in blocks and hands them to the writer.
bool writeConverted(juce::AudioFormatWriter& writer, const float* const* channels, int numChannels, int numFrames,
                    void (*convert)(const float*, int*, int))
{
    if (numFrames <= 0)
        return true;
    std::vector<int> ints(static_cast<std::size_t>(numChannels) * intBlockFrames);
    std::vector<const int*> pointers(static_cast<std::size_t>(numChannels) + 1, nullptr);
    for (int start = 0; start < numFrames; start += intBlockFrames)
    {
        const int n = std::min(intBlockFrames, numFrames - start);
        for (int c = 0; c < numChannels; ++c)
        {
            int* block = ints.data() + static_cast<std::size_t>(c) * intBlockFrames;
            convert(channels[c] + start, block, n);
            pointers[static_cast<std::size_t>(c)] = block;
        }
        if (!writer.write(pointers.data(), n))
            return false;
    }
    return true;
}

} // namespace

bool writeFloatsAs16Bit(juce::AudioFormatWriter& writer, const float* const* channels, int numChannels, int numFrames)
{
    return writeConverted(writer, channels, numChannels, numFrames, toWriterInts);
}

bool writeFloatsAs16BitSteps(juce::AudioFormatWriter& writer, const float* const* channels, int numChannels,
                             int numFrames)
{
    return writeConverted(writer, channels, numChannels, numFrames, toStepInts);
}

std::unique_ptr<juce::FileOutputStream> openReplacingOutputStream(const juce::File& file)
{
    // A failure to create the folder shows when the stream does not open.
    file.getParentDirectory().createDirectory();
    if (file.isDirectory())
        return nullptr;
    auto stream = std::make_unique<juce::FileOutputStream>(file, 16384);
    if (stream->failedToOpen())
        return nullptr;
    // The framework's stream appends to an existing file: start from empty so
    // that the file holds exactly what is written. A new file is empty already
    // and is not truncated: a file system may write out all of a file that was
    // truncated to nothing when it closes (ext4 does), which for a working copy
    // of gigabytes is a wait of seconds.
    if (!stream->setPosition(0) || (file.getSize() > 0 && stream->truncate().failed()))
        return nullptr;
    return stream;
}

namespace {

// A 16-bit writer on the stream, which it takes over; null when the
// framework refuses (the stream then stays with the caller).
juce::AudioFormatWriter* wav16WriterOn(juce::OutputStream* stream, int numChannels, int sampleRate)
{
    if (stream == nullptr || numChannels < 1 || sampleRate < 1)
        return nullptr;
    juce::WavAudioFormat wav;
    return wav.createWriterFor(stream, static_cast<double>(sampleRate), static_cast<unsigned int>(numChannels), 16,
                               juce::StringPairArray(), 0);
}

} // namespace

std::unique_ptr<juce::AudioFormatWriter> createWav16Writer(std::unique_ptr<juce::FileOutputStream>& stream,
                                                           int numChannels, int sampleRate)
{
    std::unique_ptr<juce::AudioFormatWriter> writer(wav16WriterOn(stream.get(), numChannels, sampleRate));
    if (writer != nullptr)
        stream.release(); // now owned by the writer
    return writer;
}

std::unique_ptr<juce::AudioFormatWriter> createWav16Writer(std::unique_ptr<juce::OutputStream>& stream, int numChannels,
                                                           int sampleRate)
{
    std::unique_ptr<juce::AudioFormatWriter> writer(wav16WriterOn(stream.get(), numChannels, sampleRate));
    if (writer != nullptr)
        stream.release(); // now owned by the writer
    return writer;
}

void finishWav16Writer(std::unique_ptr<juce::AudioFormatWriter>& writer, int descriptor)
{
    writer.reset();
    struct stat st
    {};
    char head[4] = {};
    if (::fstat(descriptor, &st) == 0 && st.st_size - 8 > 0xFFFFFFFFll && ::pread(descriptor, head, 4, 0) == 4
        && std::memcmp(head, "RIFF", 4) == 0)
    {
        // A failed write leaves the wrapped size, which isComplete16BitWav finds.
        const unsigned char largest[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, largest, 4, 4);
    }
}

void finishWav16Writer(std::unique_ptr<juce::AudioFormatWriter>& writer, const juce::File& file)
{
    writer.reset();
    const int descriptor = ::open(file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return;
    finishWav16Writer(writer, descriptor);
    ::close(descriptor);
}

namespace {

bool holds16BitWav(std::unique_ptr<juce::InputStream> stream, int channels, int frames)
{
    const juce::int64 dataBytes = static_cast<juce::int64>(frames) * channels * 2;
    if (stream == nullptr || stream->getTotalLength() < dataBytes + 44)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    return reader != nullptr && static_cast<int>(reader->numChannels) == channels && reader->lengthInSamples == frames
           && reader->bitsPerSample == 16;
}

} // namespace

bool isComplete16BitWav(const juce::File& file, int channels, int frames)
{
    return holds16BitWav(file.createInputStream(), channels, frames);
}

bool isComplete16BitWav(int descriptor, int channels, int frames)
{
    return holds16BitWav(std::make_unique<DescriptorInputStream>(descriptor), channels, frames);
}

WavFileWriter::WavFileWriter(const std::string& path, int numChannels_, int sampleRate)
    : file(juce::String::fromUTF8(path.c_str())),
      numChannels(numChannels_)
{
    auto stream = openReplacingOutputStream(file);
    if (stream == nullptr)
        throw std::runtime_error("Failed to open WAV file for writing: " + path);
    writer = createWav16Writer(stream, numChannels, sampleRate);
    if (writer == nullptr)
        throw std::runtime_error("Failed to create WAV writer: " + path);
}

WavFileWriter::WavFileWriter(int descriptor_, const std::string& path, int numChannels_, int sampleRate)
    : descriptor(descriptor_),
      numChannels(numChannels_)
{
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<DescriptorOutputStream>(descriptor, 16384);
    writer = createWav16Writer(stream, numChannels, sampleRate);
    if (writer == nullptr)
        throw std::runtime_error("Failed to create WAV writer: " + path);
}

WavFileWriter::~WavFileWriter()
{
    // The framework's writer rewrites the header with the final sizes,
    // flushes and closes the stream.
    if (descriptor >= 0)
        finishWav16Writer(writer, descriptor);
    else
        finishWav16Writer(writer, file);
}

bool WavFileWriter::writeInterleaved(const float* frames, int numFrames)
{
    if (numFrames <= 0)
        return true;
    const auto n = static_cast<std::size_t>(numFrames);
    const auto channels = static_cast<std::size_t>(numChannels);
    std::vector<float> planar(channels * n);
    std::vector<const float*> pointers(channels);
    for (std::size_t c = 0; c < channels; ++c)
    {
        float* dst = planar.data() + c * n;
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = frames[i * channels + c];
        pointers[c] = dst;
    }
    return writeFloatsAs16Bit(*writer, pointers.data(), numChannels, numFrames);
}

bool WavFileWriter::writePlanar(const float* const* channels, int numFrames)
{
    return writeFloatsAs16Bit(*writer, channels, numChannels, numFrames);
}

} // namespace nelvaro
