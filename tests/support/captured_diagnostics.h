#pragma once

#include "core/diagnostics.h"

#include <mutex>
#include <utility>
#include <string>

namespace nelvaro::test {

// Collects every diagnostic line logged while it lives (each followed by a
// line end), from any thread, instead of standard error; then puts the
// previous sink back.
class CapturedDiagnostics
{
public:
    CapturedDiagnostics()
        : previous(set_diagnostic_sink([this](const std::string& line) {
              const std::lock_guard<std::mutex> lock(mutex);
              lines += line + "\n";
          }))
    {
    }
    ~CapturedDiagnostics() { set_diagnostic_sink(std::move(previous)); }
    CapturedDiagnostics(const CapturedDiagnostics&) = delete;
    CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;

    std::string text() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    // The text so far; the capture starts again empty.
    std::string take()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lines, {});
    }

private:
    mutable std::mutex mutex;
    std::string lines;
    DiagnosticSink previous;
};

} // namespace nelvaro::test
