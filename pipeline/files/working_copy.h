#pragma once

#include "pipeline/decoding/source_limits.h"
#include "pipeline/stop_check.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <string>

namespace nelvaro {

class Wav16File;

// The stem of the last component of a path: the text after the last
// separator, without its extension. The extension starts at the component's
// last dot unless that dot is its first character; a component made of one
// or two dots only is kept whole. "Take 3.final.flac" -> "Take 3.final",
// "notes" -> "notes", "voice." -> "voice", ".mp3" -> ".mp3".
std::string fileStem(const std::string& path);

// outputDir, a separator (left out when outputDir already ends with one), the
// stem of inputPath and ".wav". On Linux the separator is "/".
std::string workingCopyPath(const std::string& inputPath, const std::string& outputDir);

struct WorkingCopyInfo
{
    int numChannels = 0;
    int sampleRate = 0;  // the source rate truncated to an integer
    int numSamples = 0;  // frames written
    bool truncated = false; // the source delivered fewer frames than it declared
    bool stopped = false;   // the stop check ended the work; the copy is incomplete
};

// Writes the source's audio as a 16-bit WAV at the source's integer rate and
// channel count to wavPath (created or replaced; its folder is created when
// missing). The samples of a 16-bit source are written unchanged; deeper
// sources are rounded once to the nearest 16-bit step. A source rate that
// differs from its integer part by 0.01 or more is resampled to it. Frames that the decoder declares but cannot deliver are
// left out. The stop check is asked before every block of 65,536 frames.
// `direct`, when given for a 16-bit PCM WAV source with the reader's channels
// and length, reads the same frames straight from the file instead.
// Throws std::runtime_error:
//   "Unsupported channel count: " / "Unsupported sample rate: " /
//   "Audio file is too long: " + inputPath for sources outside the limits,
//   "Cannot open output file: " + wavPath, "Cannot create WAV writer: " + wavPath,
//   "Cannot write output file: " + wavPath when the disk refuses the data
//     (also when the finished file turns out shorter than the frames written),
//   "Not enough disk space for the working copy (...): " + wavPath and
//   "Not enough memory to open the audio file (...): " + inputPath when the
//     copy would not fit on its file system, or its audio not in memory
//     (checked before anything is written; see free_space.h and
//     available_memory.h).
WorkingCopyInfo decodeToWorkingCopy(juce::AudioFormatReader& source, const std::string& inputPath,
                                    const std::string& wavPath, const StopCheck& stop = {},
                                    const Wav16File* direct = nullptr);

// Opens the file at inputPath through openAudioSource and decodes it into the
// working copy at wavPath. Besides the texts of decodeToWorkingCopy it throws
//   "Cannot open audio file: " + inputPath when no format reads the file (also
//     a missing file, a folder, anything but a regular file),
//   "Audio file is damaged: " + inputPath when its structure is broken, or
//     when the frames read are fewer than those counted when it was opened
//     (the file was cut or changed after it was opened: a file cut before
//     gives the audio it holds, and one that grows after gives the audio it
//     held),
//   "Unsupported audio encoding: " + inputPath for encodings that cannot be
//     decoded,
//   "Cannot open output file: " + wavPath when the copy would replace the input.
// The stop check is asked while the file is checked and between blocks; a
// stop returns with stopped set (the copy may be partial or missing).
// onOpened is called once the file has opened, before it is decoded.
WorkingCopyInfo makeWorkingCopy(const std::string& inputPath, const std::string& wavPath, const StopCheck& stop = {},
                                const std::function<void()>& onOpened = {});

} // namespace nelvaro
