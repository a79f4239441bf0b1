#include "pipeline/wav_file_writer.h"

#include <stdexcept>
#include <vector>

namespace nelvaro {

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

std::unique_ptr<juce::AudioFormatWriter> createWav16Writer(std::unique_ptr<juce::FileOutputStream>& stream,
                                                           int numChannels, int sampleRate)
{
    if (stream == nullptr || numChannels < 1 || sampleRate < 1)
        return nullptr;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), static_cast<double>(sampleRate), static_cast<unsigned int>(numChannels),
                            16, juce::StringPairArray(), 0));
    if (writer != nullptr)
        stream.release(); // now owned by the writer
    return writer;
}

bool isComplete16BitWav(const juce::File& file, int channels, int frames)
{
    const juce::int64 dataBytes = static_cast<juce::int64>(frames) * channels * 2;
    if (file.getSize() < dataBytes + 44)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    return reader != nullptr && static_cast<int>(reader->numChannels) == channels && reader->lengthInSamples == frames
           && reader->bitsPerSample == 16;
}

WavFileWriter::WavFileWriter(const std::string& path, int numChannels_, int sampleRate)
    : numChannels(numChannels_)
{
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    auto stream = openReplacingOutputStream(file);
    if (stream == nullptr)
        throw std::runtime_error("Failed to open WAV file for writing: " + path);
    writer = createWav16Writer(stream, numChannels, sampleRate);
    if (writer == nullptr)
        throw std::runtime_error("Failed to create WAV writer: " + path);
}

WavFileWriter::~WavFileWriter()
{
    // The framework's writer rewrites the header with the final sizes,
    // flushes and closes the stream.
    writer.reset();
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
    return writer->writeFromFloatArrays(pointers.data(), numChannels, numFrames);
}

bool WavFileWriter::writePlanar(const float* const* channels, int numFrames)
{
    if (numFrames <= 0)
        return true;
    return writer->writeFromFloatArrays(channels, numChannels, numFrames);
}

} // namespace nelvaro
