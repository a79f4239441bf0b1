#pragma once

#include <functional>
#include <string>

namespace nelvaro {

// The one way the application reports diagnostics: messages for a developer
// or a support request (a fallback taken, a file that ends early), never for
// the user, who sees errors in the window. One line at a time; a sink gets
// the line without its line end.
using DiagnosticSink = std::function<void(const std::string& line)>;

// Hands one line to the current sink: standard error, followed by a line end,
// unless a sink is set. Callable from any thread but the audio thread (a set
// sink may allocate; sinks are called one at a time under a lock).
void log_diagnostic(const std::string& line);

// Replaces the sink and returns the previous one (empty for standard error).
// An empty sink restores standard error. A sink must not throw.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

} // namespace nelvaro
