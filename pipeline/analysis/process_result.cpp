#include "pipeline/analysis/process_result.h"

#include <juce_events/juce_events.h>

#include <utility>

namespace nelvaro {

// Every message owns its own copies, so the sender may be destroyed or its
// callbacks reassigned while messages are still queued. A message posted after
// the message loop was told to quit is dropped by the framework.

void reportProgress(const ProgressCallback& callback, int percent, const std::string& status)
{
    if (!callback)
        return;
    juce::MessageManager::callAsync([cb = callback, percent, text = status]() { cb(percent, text); });
}

void postResult(const CompletionCallback& callback, const ProcessResult& result)
{
    if (!callback)
        return;
    juce::MessageManager::callAsync([cb = callback, copy = result]() { cb(copy); });
}

void postError(const ErrorCallback& callback, const std::string& message)
{
    if (!callback)
        return;
    juce::MessageManager::callAsync([cb = callback, text = message]() { cb(text); });
}

} // namespace nelvaro
