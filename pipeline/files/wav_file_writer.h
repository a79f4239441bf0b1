#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

namespace nelvaro {

// Writes a 16-bit PCM WAV file (no metadata) from float frames, interleaved or
// one array per channel.
// The file is created, or replaced when it exists; its header carries the
// final sizes once the writer is destroyed.
class WavFileWriter
{
public:
    // Creates the parent folder when missing, then opens the file (UTF-8 path).
    // Throws std::runtime_error "Failed to open WAV file for writing: " + path
    // or "Failed to create WAV writer: " + path.
    WavFileWriter(const std::string& path, int numChannels, int sampleRate);
    // Writes the empty file open for writing on `descriptor` (which stays
    // open, and must outlive the writer); `path` names it in the error.
    WavFileWriter(int descriptor, const std::string& path, int numChannels, int sampleRate);
    ~WavFileWriter();

    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    // Appends numFrames interleaved frames of numChannels floats each.
    // Samples at or beyond -1.0 and 1.0 saturate. Returns false when the
    // data could not be written (a full disk); callers may ignore it.
    bool writeInterleaved(const float* frames, int numFrames);

    // The same from one array of numFrames floats per channel, without an
    // interleaved copy in between.
    bool writePlanar(const float* const* channels, int numFrames);

private:
    juce::File file;
    int descriptor = -1; // of the file, when it was given open
    std::unique_ptr<juce::AudioFormatWriter> writer;
    int numChannels = 0;
};

// Opens a stream on the file that starts at an empty file (an existing file is
// truncated) with a 16,384-byte write buffer; null when it cannot be opened.
// The parent folder is created first when missing.
std::unique_ptr<juce::FileOutputStream> openReplacingOutputStream(const juce::File& file);

// A 16-bit PCM WAV writer on the stream, without metadata; it takes the stream
// over. Null (and the stream left with the caller) when the framework refuses.
// Write to it with writeFloatsAs16Bit or writeFloatsAs16BitSteps.
std::unique_ptr<juce::AudioFormatWriter> createWav16Writer(std::unique_ptr<juce::FileOutputStream>& stream,
                                                           int numChannels, int sampleRate);
std::unique_ptr<juce::AudioFormatWriter> createWav16Writer(std::unique_ptr<juce::OutputStream>& stream, int numChannels,
                                                           int sampleRate);

// Finishes a writer made by createWav16Writer on `file`: the framework's
// writer completes the header and closes the file, reporting nothing. It
// keeps the 32-bit form while the sample data stays under 4 GiB, but the
// form's container size (the file's length less 8) then may not fit 32 bits:
// it would wrap to a few bytes, and a reader that honours it (the framework's
// own among them) would find no audio. That size is written as 0xFFFFFFFF,
// the largest it can say, instead.
void finishWav16Writer(std::unique_ptr<juce::AudioFormatWriter>& writer, const juce::File& file);
// The same for a file open for reading and writing on `descriptor`.
void finishWav16Writer(std::unique_ptr<juce::AudioFormatWriter>& writer, int descriptor);

// True when a finished file holds the 16-bit WAV it should: a header of a
// 16-bit file with the channel count and exactly `frames` frames, and at least
// as many bytes as that data needs. A disk that filled while the file was
// written shows in one or the other: the framework's writer finishes the file
// in its destructor, which reports no failure.
bool isComplete16BitWav(const juce::File& file, int channels, int frames);
// The same for a file open for reading on `descriptor`.
bool isComplete16BitWav(int descriptor, int channels, int frames);

// Appends numFrames frames, one array of floats per channel, to a 16-bit
// writer: the same bytes as the framework's writeFromFloatArrays (samples at
// or beyond -1.0 and 1.0 saturate), without its slow conversion. False when
// the data could not be written.
bool writeFloatsAs16Bit(juce::AudioFormatWriter& writer, const float* const* channels, int numChannels, int numFrames);

// Appends numFrames frames, one array of floats per channel, to a 16-bit
// writer as the nearest 16-bit steps: the framework reads a 16-bit sample k as
// k / 32,768, so each float is scaled by 32,768 and rounded to the nearest
// whole number (ties to the even one). 16-bit audio read through the framework
// comes back bit for bit (writeFloatsAs16Bit, which scales by 32,767 as the
// framework's writer does, would not give it back); deeper audio is rounded
// once. Values beyond full scale saturate, a NaN is written as silence. False
// when the data could not be written.
bool writeFloatsAs16BitSteps(juce::AudioFormatWriter& writer, const float* const* channels, int numChannels,
                             int numFrames);

} // namespace nelvaro
