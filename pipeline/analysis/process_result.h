#pragma once

#include "core/parameter_set.h"

#include <functional>
#include <memory>
#include <string>

namespace nelvaro {

struct PreparedAudio;

// What the analysis thread delivers for one opened file.
struct ProcessResult
{
    std::string inputPath;       // the file the user opened (UTF-8 path): the one error texts name
    std::string wavPath;         // the 16-bit WAV working copy (UTF-8 path)
    ParameterTimeline timeline;  // one parameter set per analysis block, keyed by its first frame
    int numChannels = 0;         // channels of the working copy
    int sampleRate = 0;          // integer sample rate of the working copy in Hz
    float inputGainDb = 0.0f;    // loudness gain that every prediction received
    int numSamples = 0;          // frames in the working copy
    // The working copy already read into floats, with the playback engines
    // scheduled, when the analysis thread was asked to prepare it
    // (NelvaroProcessor::preparePlayback); empty otherwise. Copies of the
    // result share it; RealtimeNelvaro::loadResult moves its contents out.
    std::shared_ptr<PreparedAudio> preparedAudio;
};

// Callbacks of the analysis thread. Each is invoked on the message thread only,
// from a posted message that owns copies of the callback and its arguments.
using ProgressCallback = std::function<void(int percent, const std::string& status)>;
using CompletionCallback = std::function<void(const ProcessResult& result)>;
using ErrorCallback = std::function<void(const std::string& message)>;

// Posts callback(percent, status) to the message thread; nothing when the
// callback is empty. May be called from any thread.
void reportProgress(const ProgressCallback& callback, int percent, const std::string& status);

// Posts callback(result) to the message thread with a copy of the result;
// nothing when the callback is empty.
void postResult(const CompletionCallback& callback, const ProcessResult& result);

// Posts callback(message) to the message thread; nothing when the callback is empty.
void postError(const ErrorCallback& callback, const std::string& message);

} // namespace nelvaro
