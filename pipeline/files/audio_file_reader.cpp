/*
 * Reads a decoded audio file from its start as planar or interleaved floats. The framework reader
 * from openAudioSource gives the format and length. A 16-bit integer WAV whose own header agrees
 * on channels and length is read directly instead. Both paths advance one shared position and stop
 * at the reader's length.
 */
#include "pipeline/files/audio_file_reader.h"

#include "pipeline/decoding/audio_source.h"
#include "pipeline/files/wav16_file.h"

#include <algorithm>
#include <stdexcept>

namespace nelvaro {

AudioFileReader::AudioFileReader(const std::string& path)
{
    OpenedSource source = openAudioSource(juce::File(juce::String::fromUTF8(path.c_str())));
    reader = std::move(source.reader);
    // A missing reader or one with no channels throws.
    if (reader == nullptr || reader->numChannels < 1)
    {
        reader.reset();
        throw std::runtime_error("Failed to open audio file: " + path);
    }
    if (reader->bitsPerSample == 16 && !reader->usesFloatingPointData)
    {
        // The same frames straight from the file, when it is a 16-bit PCM WAV
        // whose header says what the framework's reader was told.
        auto direct = std::make_unique<Wav16File>(path);
        // Any disagreement keeps the framework reader, so both paths deliver the same frame count.
        if (direct->isReadable() && direct->getNumChannels() == static_cast<int>(reader->numChannels)
            && direct->getLengthInFrames() == reader->lengthInSamples)
            wav16 = std::move(direct);
    }
}

AudioFileReader::~AudioFileReader()
{
    reader.reset();
}

int AudioFileReader::readInterleaved(float* destination, int maxFrames)
{
    const std::int64_t left = reader->lengthInSamples - position;
    // Clamped to what is left: at length 1,000 and position 900, a request of 256 gives 100 frames
    // and the next call gives 0.
    const int n = static_cast<int>(std::min<std::int64_t>(maxFrames, left));
    if (n <= 0)
        return 0;

    const int channels = static_cast<int>(reader->numChannels);
    juce::AudioBuffer<float> planar(channels, n);
    readPlanar(planar.getArrayOfWritePointers(), n);

    for (int c = 0; c < channels; ++c)
    {
        const float* src = planar.getReadPointer(c);
        float* dst = destination + c;
        for (int i = 0; i < n; ++i)
            dst[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels)] = src[i];
    }
    return n;
}

int AudioFileReader::readPlanar(float* const* channels, int maxFrames)
{
    const std::int64_t left = reader->lengthInSamples - position;
    const int n = static_cast<int>(std::min<std::int64_t>(maxFrames, left));
    if (n <= 0)
        return 0;
    const int numChannels = static_cast<int>(reader->numChannels);
    // Frames that the file or the decoder does not deliver come back as zeros.
    if (wav16 != nullptr)
    {
        wav16->read(channels, numChannels, position, n);
    }
    else
    {
        // Zeroed first because the result of read is not checked.
        for (int c = 0; c < numChannels; ++c)
            std::fill(channels[c], channels[c] + n, 0.0f);
        reader->read(channels, numChannels, position, n);
    }
    position += n;
    return n;
}

int AudioFileReader::getNumChannels() const
{
    return static_cast<int>(reader->numChannels);
}

double AudioFileReader::getSampleRate() const
{
    return reader->sampleRate;
}

std::int64_t AudioFileReader::getLengthInFrames() const
{
    return reader->lengthInSamples;
}

} // namespace nelvaro
