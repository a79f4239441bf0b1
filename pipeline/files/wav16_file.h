#pragma once

#include <cstdint>
#include <string>

namespace nelvaro {

// A 16-bit integer PCM WAV file (the form of every working copy) read
// straight from the file: large positional reads, converted to floats as the
// framework's reader converts them (sample / 32,768, exactly), one array per
// channel. Reads do not share a position, so several threads may read
// different parts of one file at once.
//
// Any other file (another encoding or format, a damaged header) opens as not
// readable here; AudioFileReader reads those.
class Wav16File
{
public:
    // Opens the file and walks its header (UTF-8 path).
    explicit Wav16File(const std::string& path);
    ~Wav16File();

    Wav16File(const Wav16File&) = delete;
    Wav16File& operator=(const Wav16File&) = delete;

    // True when the file opened and is a 16-bit integer PCM WAV.
    bool isReadable() const { return descriptor >= 0; }

    int getNumChannels() const { return numChannels; }
    // Whole frames the file holds (of those its header declares).
    std::int64_t getLengthInFrames() const { return frames; }

    // Frames first to first + count - 1 of the first numDestinations channels
    // (more than getNumChannels() are not written) into
    // destinations[c][0 .. count - 1]. Frames past the file's end, or that the
    // file does not deliver, come back as zeros. Returns the frames delivered.
    int read(float* const* destinations, int numDestinations, std::int64_t first, int count) const;

private:
    int descriptor = -1;
    int numChannels = 0;
    std::int64_t frames = 0;
    std::int64_t dataStart = 0;
};

} // namespace nelvaro
