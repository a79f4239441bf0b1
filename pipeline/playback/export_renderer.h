#pragma once

#include "core/parameter_set.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace nelvaro {

// Fraction of the file written (frames written over total frames), called on
// the export's thread after every hop.
using ExportProgressCallback = std::function<void(float)>;

// What an export renders: `numChannels` channels of `numSamples` frames of
// `audio` at `sampleRate`, under `timeline`. Read only, and not changed while
// the export runs.
struct ExportSource
{
    const juce::AudioBuffer<float>& audio;
    int numChannels;
    int sampleRate;
    int numSamples;
    const ParameterTimeline& timeline;
};

// Renders the whole source with the strength offset added to every scheduled
// threshold into a 16-bit WAV file at `target`, with fresh engines of its own
// (look-ahead 3). The engines' first 768 output samples are discarded, so file
// frame n carries input frame n - 768, and the file holds exactly numSamples
// frames. Runs on the calling thread; `cancelled` is polled before every hop.
//
// The file is written under a hidden temporary name beside the file the
// target names (a symbolic link is followed, ReplacingFile) and renamed over
// it, with its permission bits, only when it is complete and verified, so a
// cancelled or failed export leaves no partial file under the target's name
// (and an existing target untouched). Failures throw std::runtime_error:
// "Failed to open WAV file for writing: ", "Failed to create WAV writer: " or
// "Failed to write WAV file: " followed by the target's path,
// folderRefusesSavingMessage for a folder that allows no new file, or
// ReplacingFile's problem when the target names no file to write (a folder
// that does not exist, which is never created, links that go round, a name or
// path too long for the system, a path that is not UTF-8, or a named pipe, a
// device or a socket in the file's place, which stays as it was) or when the
// finished file could not take the target's place.
// Returns true when the target now holds the complete export, false when it
// was cancelled. Memory that runs out throws std::bad_alloc, a rendering
// thread that cannot be started ThreadStartFailure (a std::bad_alloc,
// pipeline/thread_start.h).
bool renderExport(const ExportSource& source, const juce::File& target, float strengthOffsetDb,
                  const ExportProgressCallback& progress, const std::atomic<bool>& cancelled);

} // namespace nelvaro
