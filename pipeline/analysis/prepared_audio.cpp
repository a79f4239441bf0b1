#include "pipeline/analysis/prepared_audio.h"

#include "pipeline/analysis/engine_timing.h"
#include "pipeline/available_cores.h"
#include "pipeline/available_memory.h"
#include "pipeline/files/audio_file_reader.h"
#include "pipeline/files/wav16_file.h"
#include "pipeline/thread_start.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace nelvaro {

namespace {

// Frames read between two looks at the stop check.
constexpr int framesPerStep = 65536;
// At most this many threads read one file, each at least this many bytes of
// it: the reading is bound by the conversion and by filling fresh memory.
constexpr int maxReadingThreads = 4;
constexpr std::int64_t bytesPerReadingThread = std::int64_t{16} << 20;

// Asks for 2 MiB pages for the buffer: a long file's floats are then filled
// with a few hundred page faults instead of hundreds of thousands, and given
// back as quickly. Only whole 2 MiB pages inside the buffer are advised;
// where the system has no such pages this changes nothing.
void adviseLargePages(juce::AudioBuffer<float>& audio)
{
    if (audio.getNumChannels() == 0 || audio.getNumSamples() == 0)
        return;
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(audio.getWritePointer(0));
    const auto end =
        reinterpret_cast<std::uintptr_t>(audio.getWritePointer(audio.getNumChannels() - 1) + audio.getNumSamples());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reads frames [from, to) of the file's first `channels` channels into the
// arrays, which start at frame `first`, looking at the stop check before
// every step. Positions are 64-bit: the last step of a working copy of up to
// 2^31 - 1 frames ends past what an int holds.
void readPart(const Wav16File& file, float* const* destinations, int channels, std::int64_t first, std::int64_t from,
              std::int64_t to, const StopCheck& stop, std::atomic<bool>& stopped)
{
    std::vector<float*> at(static_cast<std::size_t>(channels));
    for (std::int64_t frame = from; frame < to; frame += framesPerStep)
    {
        if (stopped.load(std::memory_order_relaxed) || (stop && stop()))
        {
            stopped.store(true);
            return;
        }
        for (int c = 0; c < channels; ++c)
            at[static_cast<std::size_t>(c)] = destinations[c] + (frame - first);
        file.read(at.data(), channels, frame, static_cast<int>(std::min<std::int64_t>(framesPerStep, to - frame)));
    }
}

// Any other file, front to back through the decoder. Returns the frames read
// into the copied channels (the rest is left for the caller to clear).
int readDecoded(AudioFileReader& reader, juce::AudioBuffer<float>& audio, int channels, const StopCheck& stop,
                bool& stopped)
{
    const int frames = audio.getNumSamples();
    const int fileChannels = reader.getNumChannels();
    // Channels the buffer does not hold go to a scratch block.
    std::vector<std::vector<float>> extra(static_cast<std::size_t>(fileChannels - channels),
                                          std::vector<float>(framesPerStep));
    std::vector<float*> destinations(static_cast<std::size_t>(fileChannels));
    int loaded = 0;
    while (loaded < frames)
    {
        if (stop && stop())
        {
            stopped = true;
            break;
        }
        const int wanted = std::min(frames - loaded, framesPerStep);
        for (int c = 0; c < fileChannels; ++c)
            destinations[static_cast<std::size_t>(c)] =
                c < channels ? audio.getWritePointer(c, loaded) : extra[static_cast<std::size_t>(c - channels)].data();
        const int got = reader.readPlanar(destinations.data(), wanted);
        if (got <= 0)
            break; // frames the file does not deliver stay silent
        loaded += got;
    }
    return loaded;
}

} // namespace

bool readWav16Frames(const Wav16File& file, float* const* destinations, int channels, std::int64_t first,
                     std::int64_t count, const StopCheck& stop)
{
    if (count <= 0 || channels <= 0)
        return true;
    const std::int64_t bytes = count * 2 * file.getNumChannels();
    const int threads = static_cast<int>(
        std::clamp<std::int64_t>(bytes / bytesPerReadingThread, 1, std::min(maxReadingThreads, availableCores())));
    // Part boundaries on whole steps from the first frame.
    const std::int64_t steps = (count + framesPerStep - 1) / framesPerStep;
    const auto boundary = [&](int part) {
        return first + std::min<std::int64_t>(count, steps * part / threads * framesPerStep);
    };

    std::atomic<bool> stopped{false};
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    const auto runPart = [&](int part) {
        try
        {
            readPart(file, destinations, channels, first, boundary(part), boundary(part + 1), stop, stopped);
        }
        catch (...)
        {
            failures[static_cast<std::size_t>(part)] = std::current_exception();
            stopped.store(true);
        }
    };

    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    try
    {
        for (int part = 1; part < threads; ++part)
            helpers.push_back(launchThread(runPart, part));
    }
    catch (...)
    {
        // A helper that cannot start (ThreadStartFailure): the ones started
        // stop at their next step, and the reading fails as memory would.
        stopped.store(true);
        for (auto& helper : helpers)
            helper.join();
        throw;
    }
    runPart(0);
    for (auto& helper : helpers)
        helper.join();
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    return !stopped.load();
}

PreparedAudio prepareAudio(const std::string& wavPath, int numChannels, int sampleRate, int numSamples,
                           const StopCheck& stop, const std::string& openedPath)
{
    if (numChannels < 0 || numSamples < 0)
        throw std::invalid_argument("prepareAudio: invalid channel count or length");

    PreparedAudio prepared;
    prepared.wavPath = wavPath;
    prepared.numChannels = numChannels;
    prepared.sampleRate = sampleRate;
    prepared.numSamples = numSamples;

    // The file is opened before the memory is taken: a missing working copy
    // fails at once.
    const Wav16File wav16(wavPath);
    std::unique_ptr<AudioFileReader> decoder;
    if (!wav16.isReadable())
        decoder = std::make_unique<AudioFileReader>(wavPath);
    const int fileChannels = decoder != nullptr ? decoder->getNumChannels() : wav16.getNumChannels();
    const int copiedChannels = std::min(numChannels, fileChannels);

    requireMemory(static_cast<std::uint64_t>(numChannels) * static_cast<std::uint64_t>(numSamples) * sizeof(float),
                  openedPath.empty() ? wavPath : openedPath);
    prepared.audio.setSize(numChannels, numSamples);
    adviseLargePages(prepared.audio);

    // Every sample is written once: read, or cleared where the file has none.
    int framesRead = 0;
    if (numChannels > 0 && numSamples > 0)
    {
        if (decoder == nullptr)
        {
            // The pointers are taken here, once: the buffer's accessors mark it
            // as written, which the reading threads must not all do at once.
            prepared.stopped =
                !readWav16Frames(wav16, prepared.audio.getArrayOfWritePointers(), copiedChannels, 0, numSamples, stop);
            framesRead = numSamples;
        }
        else
        {
            framesRead = readDecoded(*decoder, prepared.audio, copiedChannels, stop, prepared.stopped);
        }
    }
    for (int c = 0; c < numChannels; ++c)
    {
        const int from = c < copiedChannels ? framesRead : 0;
        if (from < numSamples)
            prepared.audio.clear(c, from, numSamples - from);
    }

    prepared.engines.reserve(static_cast<std::size_t>(numChannels));
    for (int c = 0; c < numChannels; ++c)
        prepared.engines.push_back(ChannelProcessor{SpectralProcessor(sampleRate, EngineTiming::historyFrames), 0.0f});
    return prepared;
}

void scheduleTimeline(PreparedAudio& prepared, const ParameterTimeline& timeline)
{
    prepared.timeline = timeline;
    for (auto& engine : prepared.engines)
        for (const auto& entry : timeline)
            engine.processor.add_parameters(entry.first, entry.second);
    prepared.scheduled = true;
}

bool sameTimeline(const ParameterTimeline& a, const ParameterTimeline& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && std::memcmp(&x.second, &y.second, sizeof(ParameterSet)) == 0;
           });
}

} // namespace nelvaro
