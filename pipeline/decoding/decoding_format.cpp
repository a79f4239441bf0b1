/*
 * Bridges OpeningReader subclasses to the framework's AudioFormat interface and to the pipeline's
 * OpenedSource. Each path builds a reader with makeReader, opens it, and hands it out only when
 * opening returns ok.
 */
#include "pipeline/decoding/decoding_format.h"

namespace nelvaro {

DecodingAudioFormat::DecodingAudioFormat(const char* name, const char* extension) : juce::AudioFormat(name, extension)
{
}

DecodingAudioFormat::~DecodingAudioFormat() = default;

juce::AudioFormatReader* DecodingAudioFormat::createReaderFor(juce::InputStream* sourceStream,
                                                              bool deleteStreamIfOpeningFails)
{
    std::unique_ptr<OpeningReader> reader = makeReader(sourceStream);
    // The framework path has no stop check, so opening runs to its end.
    if (reader->open({}) == SourceStatus::ok)
        return reader.release();
    if (!deleteStreamIfOpeningFails)
        reader->input = nullptr; // the caller keeps the stream
    return nullptr;
}

OpenedSource DecodingAudioFormat::open(std::unique_ptr<juce::InputStream> stream, const StopCheck& stop)
{
    std::unique_ptr<OpeningReader> reader = makeReader(stream.release());
    OpenedSource result;
    result.status = reader->open(stop);
    // The declared length is reported even when opening fails.
    result.framesDeclared = reader->framesDeclared();
    if (result.status == SourceStatus::ok)
        result.reader = std::move(reader);
    return result;
}

} // namespace nelvaro
