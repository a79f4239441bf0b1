#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nelvaro {

class Wav16File;

// Reads any audio file that openAudioSource opens (WAV, AIFF, FLAC, Ogg Vorbis,
// MP3), front to back, as 32-bit float frames (interleaved or one array per
// channel) at the file's own rate and channel count. A 16-bit PCM WAV (every
// working copy) is read straight from the file in large reads (Wav16File),
// giving the samples the framework's reader gives.
class AudioFileReader
{
public:
    // Opens a decoder on the file (UTF-8 path). Throws std::runtime_error
    // "Failed to open audio file: " + path when no format can read it (also a
    // damaged file or an encoding that cannot be decoded).
    explicit AudioFileReader(const std::string& path);
    ~AudioFileReader();

    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // Delivers up to maxFrames of the next frames into destination, which has
    // room for maxFrames x getNumChannels() floats (frame i, channel c at
    // i * channels + c). Returns the frames delivered: 0 at the end of the file
    // or when maxFrames is 0 or less.
    int readInterleaved(float* destination, int maxFrames);

    // The same into one array per channel (channels[c] has room for
    // maxFrames floats), without an interleaved copy in between.
    int readPlanar(float* const* channels, int maxFrames);

    // Format of the opened file, for callers that check what they are reading.
    int getNumChannels() const;
    double getSampleRate() const;
    std::int64_t getLengthInFrames() const;

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<Wav16File> wav16; // set for 16-bit PCM WAV files
    std::int64_t position = 0;
};

} // namespace nelvaro
