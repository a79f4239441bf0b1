#pragma once

#include "core/parameter_set.h"
#include "core/spectral_engine.h"
#include "pipeline/stop_check.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nelvaro {

class Wav16File;

// One playback (or export) engine per channel, with the strength offset in dB
// in force for the hop being rendered. The engine never reads the float.
struct ChannelProcessor
{
    SpectralProcessor processor;
    float strengthDb = 0.0f;
};

// What loading a result into RealtimeNelvaro costs, made where it does not
// keep the window's thread: the working copy read into one float array per
// channel, and one playback engine per channel (the working copy's rate,
// look-ahead 3) with the timeline scheduled. RealtimeNelvaro::loadResult takes
// it over by moving it, so the audio is never copied.
//
// Made by one thread (the analysis thread, through prepareAudio and
// scheduleTimeline) and afterwards handed to the message thread inside the
// ProcessResult; never used by two threads at once.
struct PreparedAudio
{
    std::string wavPath;
    int numChannels = 0;
    int sampleRate = 0;
    int numSamples = 0;
    juce::AudioBuffer<float> audio;        // numChannels x numSamples
    std::vector<ChannelProcessor> engines; // one per channel
    ParameterTimeline timeline;            // what the engines have scheduled
    bool scheduled = false;                // scheduleTimeline has run
    bool stopped = false;                  // the stop check ended the reading: the audio is incomplete
};

// Reads the working copy at wavPath into numChannels x numSamples floats and
// makes the engines. This is where the float buffer is sized. Channels the
// file has beyond numChannels are left out; channels and frames it does not
// deliver are silent. A 16-bit PCM WAV (every working copy) is read straight
// from the file on up to four threads; any other file through
// AudioFileReader. The stop check is asked between reads, on those threads;
// when it turns true the reading ends and `stopped` is set.
// Throws std::runtime_error "Failed to open audio file: " + wavPath when the
// file cannot be read, "Not enough memory to open the audio file (...): " +
// openedPath (the file the user opened, whose working copy wavPath is;
// wavPath when empty) when the floats would not fit in the memory the system
// can give (requireMemory), std::invalid_argument for negative counts or a
// sampleRate below 1 with channels, std::bad_alloc when the memory is not
// there or a reading thread cannot be started (ThreadStartFailure).
PreparedAudio prepareAudio(const std::string& wavPath, int numChannels, int sampleRate, int numSamples,
                           const StopCheck& stop = {}, const std::string& openedPath = {});

// What prepareAudio reads a 16-bit PCM WAV with: `count` frames of the file's
// first `channels` channels from frame `first` on, into one array per channel
// (destinations[c][i] is frame first + i), in contiguous parts on up to four
// threads, in steps of 65,536 frames with the stop check asked before each
// (on those threads). Frames past the file's end come back as zeros.
// Positions and counts are 64-bit: a working copy may be up to 2^31 - 1
// frames long. Returns false when the stop check ended the reading (frames
// not reached by then are left as they were); rethrows what a reading thread
// threw. A reading thread that cannot be started throws ThreadStartFailure (a
// std::bad_alloc, pipeline/thread_start.h) once the started ones have ended.
bool readWav16Frames(const Wav16File& file, float* const* destinations, int channels, std::int64_t first,
                     std::int64_t count, const StopCheck& stop = {});

// Gives every engine all entries of the timeline, in order, and keeps a copy.
void scheduleTimeline(PreparedAudio& prepared, const ParameterTimeline& timeline);

// True when both hold the same positions and the same 33 values at each.
bool sameTimeline(const ParameterTimeline& a, const ParameterTimeline& b);

} // namespace nelvaro
