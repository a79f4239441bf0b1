#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>

namespace nelvaro {

// What opening a source file found.
enum class SourceStatus
{
    ok,
    notReadable, // no format reads it: content that does not match its extension, no audio frames at all
    damaged,     // the format's structure is broken: chunks that run past the end, no audio where audio is declared
    unsupportedEncoding, // a well-formed file in an encoding that cannot be decoded
    stopped              // the stop check turned true while the file was being checked
};

struct OpenedSource
{
    SourceStatus status = SourceStatus::notReadable;
    // Set when status is ok: an OpeningReader. Its lengthInSamples is the
    // number of frames it really delivers (found by walking or decoding the
    // file, never taken from a header's claim alone) and its sampleRate is the
    // file's exact rate. A read that cannot deliver frames of that length
    // (the file was cut or changed since it was opened) fails, and so does
    // every read after it (OpeningReader::endedEarly).
    std::unique_ptr<juce::AudioFormatReader> reader;
    // What the file's header claims, when it claims a length; -1 otherwise.
    std::int64_t framesDeclared = -1;
};

} // namespace nelvaro
