#include "pipeline/files/wav16_file.h"

#include "core/simd_clones.h"
#include "pipeline/decoding/header_check.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nelvaro {

namespace {

// Bytes of the file per positional read: large enough that the system calls
// cost nothing next to the conversion, small enough to stay in the cache.
constexpr int bytesPerPiece = 256 * 1024;

// The framework's reader scales a 16-bit sample s to (s * 65,536) / 2^31 in
// single precision, which is s / 32,768 exactly: every 16-bit value times
// 2^-15 is a float.
constexpr float sampleScale = 1.0f / 32768.0f;

// Frames of interleaved 16-bit samples into one array per channel; channels
// of a frame past numDestinations are skipped.
NELVARO_SIMD_CLONES
void convertFrames(const std::int16_t* raw, int channels, int count, float* const* destinations, int numDestinations,
                   int offset)
{
    if (channels == 2 && numDestinations == 2)
    {
        float* left = destinations[0] + offset;
        float* right = destinations[1] + offset;
        for (int i = 0; i < count; ++i)
        {
            left[i] = static_cast<float>(raw[2 * i]) * sampleScale;
            right[i] = static_cast<float>(raw[2 * i + 1]) * sampleScale;
        }
        return;
    }
    if (channels == 1)
    {
        float* out = destinations[0] + offset;
        for (int i = 0; i < count; ++i)
            out[i] = static_cast<float>(raw[i]) * sampleScale;
        return;
    }
    for (int c = 0; c < numDestinations; ++c)
    {
        float* out = destinations[c] + offset;
        const std::int16_t* in = raw + c;
        for (int i = 0; i < count; ++i)
            out[i] =
                static_cast<float>(in[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels)]) * sampleScale;
    }
}

// Reads up to `bytes` bytes at `offset`, going on after short reads and
// interruptions; returns the bytes read (fewer at the end of the file or on an
// error).
std::int64_t readFully(int descriptor, void* destination, std::int64_t bytes, std::int64_t offset)
{
    auto* out = static_cast<char*>(destination);
    std::int64_t done = 0;
    while (done < bytes)
    {
        const ssize_t got = ::pread(descriptor, out + done, static_cast<std::size_t>(bytes - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

} // namespace

Wav16File::Wav16File(const std::string& path)
{
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    if (!file.existsAsFile())
        return;
    juce::FileInputStream in(file);
    if (in.failedToOpen())
        return;
    const HeaderCheck check = checkWavHeader(in);
    const PcmLayout& layout = check.layout;
    if (check.status != SourceStatus::ok || layout.bytesPerSample != 2 || layout.isFloat || !layout.littleEndian
        || layout.numChannels < 1)
        return;
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    numChannels = layout.numChannels;
    frames = layout.framesPresent;
    dataStart = layout.dataStart;
}

Wav16File::~Wav16File()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

int Wav16File::read(float* const* destinations, int numDestinations, std::int64_t first, int count) const
{
    if (count <= 0 || descriptor < 0)
        return 0;
    numDestinations = std::min(numDestinations, numChannels);
    const int wanted =
        static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>(count, frames - first), 0, count));
    const int bytesPerFrame = 2 * numChannels;
    const int framesPerPiece = std::max(1, bytesPerPiece / bytesPerFrame);
    thread_local std::vector<std::int16_t> raw;
    if (raw.size() < static_cast<std::size_t>(framesPerPiece) * static_cast<std::size_t>(numChannels))
        raw.resize(static_cast<std::size_t>(framesPerPiece) * static_cast<std::size_t>(numChannels));

    int delivered = 0;
    while (delivered < wanted)
    {
        const int n = std::min(framesPerPiece, wanted - delivered);
        const std::int64_t at = dataStart + (first + delivered) * bytesPerFrame;
        const auto got = static_cast<int>(
            readFully(descriptor, raw.data(), static_cast<std::int64_t>(n) * bytesPerFrame, at) / bytesPerFrame);
        convertFrames(raw.data(), numChannels, got, destinations, numDestinations, delivered);
        delivered += got;
        if (got < n)
            break; // the file ends early: the rest is silence
    }
    for (int c = 0; c < numDestinations; ++c)
        std::fill(destinations[c] + delivered, destinations[c] + count, 0.0f);
    return delivered;
}

} // namespace nelvaro
