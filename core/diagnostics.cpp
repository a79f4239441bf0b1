#include "core/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace nelvaro {

namespace {

// Recursive: a sink may itself log (the line then reaches the same sink).
std::recursive_mutex& sink_mutex()
{
    static std::recursive_mutex m;
    return m;
}

DiagnosticSink& current_sink()
{
    static DiagnosticSink sink;
    return sink;
}

} // namespace

void log_diagnostic(const std::string& line)
{
    const std::lock_guard<std::recursive_mutex> lock(sink_mutex());
    if (current_sink())
    {
        current_sink()(line);
        return;
    }
    // One write of the whole line, so that lines of several threads do not mix.
    std::string text = line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink)
{
    const std::lock_guard<std::recursive_mutex> lock(sink_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

} // namespace nelvaro
