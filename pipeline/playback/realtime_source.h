#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "core/parameter_set.h"
#include "core/spectral_engine.h"
#include "pipeline/analysis/engine_timing.h"
#include "pipeline/analysis/prepared_audio.h"
#include "pipeline/analysis/process_result.h"
#include "pipeline/playback/export_renderer.h"

namespace nelvaro {

// The audio source of the results screen: holds the decoded working copy, one
// streaming spectral engine per channel and one output ring per channel, and
// serves either the processed or the original audio. It also renders the whole
// file into a 16-bit WAV file with engines of its own (exportToFile).
//
// Threads: loadResult, resetEngine and the destructor run on the message
// thread while nothing plays from the source, no export runs and nobody scans
// getOriginalBuffer(). During playback the audio thread alone touches the
// engines, rings and indices; the message thread talks to it only through
// atomics (position, pending seek, strength, original/processed switch).
// The audio path takes no lock and allocates nothing.
//
// Usage, in this order (M: message thread, A: audio device thread, S: a save
// thread of its own):
//   1. M: one source for the application's lifetime (MainComponent owns it).
//   2. M: loadResult(result) when an analysis completes (it may throw; the
//      source is then empty and silent), then setPlayOriginal(false) and
//      setStrengthDb(0). A result that carries prepared audio (the analysis
//      thread was asked for it) loads in a moment; any other reads the
//      working copy on the calling thread.
//   3. M: start playback by handing the source (through a
//      juce::ResamplingAudioSource to the device rate) to the
//      juce::AudioSourcePlayer, then registering the player with the device
//      manager; stop in the reverse order.
//      A: getNextAudioBlock() runs for every block while playing and serves
//      the whole block, however long (the resampler asks for about the
//      device's block times the rate ratio: up to 17.4 times it for
//      768 kHz on a 44.1 kHz device), rendering in pieces of at most what
//      the rings hold.
//      M, at any time: setNextReadPosition (seek; 0 to getTotalLength()),
//      getNextReadPosition (the play position, for the position display),
//      setStrengthDb, setPlayOriginal. Positions are frames at
//      getSampleRate().
//   4. S: exportToFile(target, strengthDb, progress) renders the processed
//      audio for saving; progress(fraction) is called on S after every hop,
//      so hand the value over atomically. M: cancelExport() stops it; join S
//      before another export starts or the source is reset. Playback may go
//      on meanwhile. For the original, copy the working copy instead.
//   5. M: getOriginalBuffer() is read by the waveform's peak thread; stop
//      that thread before step 6.
//   6. M: "Open new file": stop playback, cancel and join a running export,
//      stop the peak thread, then resetEngine(); loadResult() again later.
class RealtimeNelvaro : public juce::PositionableAudioSource
{
public:
    static constexpr int ringSize = 8192;
    static constexpr int hopSize = EngineTiming::hopSize; // 256
    // Samples rendered ahead after a load or a seek.
    static constexpr int preRenderSamples = 1024;
    // Rendering stops before a hop once this many samples wait in the rings.
    static constexpr int maxBufferedBeforeHop = ringSize - hopSize;
    // The original path is served this many frames behind the play position
    // (768, in step with the export).
    static constexpr int originalDelay = EngineTiming::windowDelay;
    // The engines' output trails their input by this many samples (1,536).
    static constexpr int engineDelay = EngineTiming::engineDelay;

    RealtimeNelvaro();
    ~RealtimeNelvaro() override;

    RealtimeNelvaro(const RealtimeNelvaro&) = delete;
    RealtimeNelvaro& operator=(const RealtimeNelvaro&) = delete;

    // Replaces everything with the result's audio and schedule and renders the
    // first 1,024 samples. Clears a pending seek. When the result carries
    // prepared audio for the same working copy, counts and timeline, that
    // audio and its engines are taken over (moved out of it, which leaves it
    // empty) and nothing is read; otherwise the working copy is read here
    // (prepareAudio). On failure (working copy unreadable, invalid counts,
    // "Not enough memory to open the audio file (...): " + inputPath when its
    // audio would not fit in the memory the system can give) the error
    // propagates and the source is left empty: silent, length 0, ready for
    // the next loadResult. An allocation that fails (or a reading thread that
    // cannot start) becomes the std::runtime_error "Not enough memory to open
    // the audio file: " + inputPath. Memory texts name the result's
    // inputPath, the file the user opened; its wavPath when it has none.
    void loadResult(const ProcessResult& result);

    // Returns the source to the empty state. Strength, original/processed
    // switch, looping flag, pending seek and export cancel flag are kept.
    void resetEngine();

    void setStrengthDb(float db);
    void setPlayOriginal(bool shouldPlayOriginal);
    void cancelExport();

    int getSampleRate() const { return sampleRate; }
    int getNumChannels() const { return numChannels; }
    bool isLoaded() const { return loaded; }
    const juce::AudioBuffer<float>& getOriginalBuffer() const { return originalBuffer; }
    const ParameterTimeline& getTimeline() const { return timeline; }
    const std::vector<ChannelProcessor>& getChannelProcessors() const { return channelProcessors; }

    // juce::PositionableAudioSource
    void prepareToPlay(int samplesPerBlockExpected, double sampleRateOfDevice) override;
    void releaseResources() override;
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override;
    // Negative positions are taken as 0. The position wins over a block that
    // is being served while it is stored.
    void setNextReadPosition(juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override;
    void setLooping(bool shouldLoop) override;

    // Renders up to ceil(count / 256) hops into the rings (fewer when the
    // rings are full or the file ends). Audio thread, or loadResult.
    void renderAhead(int count);

    // Renders the whole loaded file with the given strength offset into a
    // 16-bit WAV file at `target` (renderExport in pipeline/playback/export_renderer.h:
    // engines of its own, a temporary file renamed when complete, the errors
    // it throws). Runs on the calling thread; cancelExport() from another
    // thread stops it before the next hop. Not loaded: returns at once,
    // creating nothing and never calling the callback. The callback is
    // released before the call returns. Returns true when the target now
    // holds the complete export, false when it was cancelled or nothing is
    // loaded (the target is then as it was).
    bool exportToFile(const juce::File& target, float strengthOffsetDb, ExportProgressCallback progress);

private:
    void applySeek(std::int64_t position);
    // Write count frames into the block from frame offset on; position is
    // the play position of the first of them.
    void serveOriginal(const juce::AudioSourceChannelInfo& info, std::int64_t position, int offset, int count);
    void serveProcessed(const juce::AudioSourceChannelInfo& info, int offset, int count);

    juce::AudioBuffer<float> originalBuffer;
    int numChannels = 0;
    int sampleRate = 0;
    int numSamples = 0;
    ParameterTimeline timeline;
    std::vector<ChannelProcessor> channelProcessors;
    std::atomic<std::int64_t> readPosition{0};
    std::atomic<float> strengthDb{0.0f};
    std::atomic<bool> playOriginal{false};
    bool looping = false;
    bool loaded = false;
    std::atomic<bool> exportCancelled{false};
    std::atomic<std::int64_t> pendingSeek{-1};
    Eigen::VectorXf hopInput;
    Eigen::VectorXf hopOutput;
    std::vector<std::vector<float>> rings;
    int ringReadIndex = 0;
    int ringWriteIndex = 0;
    int bufferedSamples = 0;
    std::int64_t renderPosition = 0;

    static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the audio thread must not lock");
    static_assert(std::atomic<float>::is_always_lock_free, "the audio thread must not lock");
    static_assert(std::atomic<bool>::is_always_lock_free, "the audio thread must not lock");
};

} // namespace nelvaro
