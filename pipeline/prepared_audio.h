#pragma once

#include "core/parameter_set.h"
#include "core/spectral_engine.h"
#include "pipeline/input_streams.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <string>
#include <vector>

namespace nelvaro {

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
// wavPath when the floats would not fit in the memory the system can give
// (requireMemory), std::invalid_argument for negative counts or a
// sampleRate below 1 with channels, std::bad_alloc when the memory is not
// there.
PreparedAudio prepareAudio(const std::string& wavPath, int numChannels, int sampleRate, int numSamples,
                           const StopCheck& stop = {});

// Gives every engine all entries of the timeline, in order, and keeps a copy.
void scheduleTimeline(PreparedAudio& prepared, const ParameterTimeline& timeline);

// True when both hold the same positions and the same 33 values at each.
bool sameTimeline(const ParameterTimeline& a, const ParameterTimeline& b);

} // namespace nelvaro
