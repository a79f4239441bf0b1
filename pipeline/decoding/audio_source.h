#pragma once

#include "pipeline/decoding/source_status.h"
#include "pipeline/stop_check.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace nelvaro {

// The one door through which the pipeline reads audio files. The format is
// chosen by the extension (case-insensitive): "wav"/"bwf" and "aiff"/"aif"
// (checked chunk by chunk, then decoded by the framework's reader from a
// clean header that holds only the format and the audio bytes present),
// "flac" (native FLAC through our own libFLAC reader; the real length found
// by decoding once, every frame at the position its header gives),
// "ogg" (Ogg Vorbis through libvorbisfile; the real length found by decoding
// once) and "mp3" (MPEG audio through libmpg123, encoder delay and padding
// removed). The stop check is asked while the file is checked and counted.
OpenedSource openAudioSource(const juce::File& file, const StopCheck& stop = {});
OpenedSource openAudioSource(std::unique_ptr<juce::InputStream> stream, const juce::String& extension,
                             const StopCheck& stop = {});

// The extensions openAudioSource reads, lower case, without the dot.
juce::StringArray readableExtensions();

} // namespace nelvaro
