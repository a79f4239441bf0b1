/*
 * Puts a fanotify permission mark on a folder and runs a listener thread that reads open events.
 * It holds the opens the filters pick by leaving their event descriptors unanswered, and answers
 * every other open at once. The mutex guards held, firstHeld and released, which the listener,
 * waitUntilHeld, heldFile and release share, and changed wakes waiters when a hold is added.
 */
#include "support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <climits>

namespace nelvaro::test {

namespace {

// What /proc says of a thread: its name and the process it belongs to.
juce::String procText(int threadId, const char* entry)
{
    return juce::File("/proc/" + juce::String(threadId) + "/" + entry).loadFileAsString();
}

// Maps a thread id to its process id through the Tgid line, giving -1 when /proc shows no such
// line, as for a thread that has already ended.
int processOf(int threadId)
{
    for (const auto& line : juce::StringArray::fromLines(procText(threadId, "status")))
        if (line.startsWith("Tgid:"))
            return line.fromFirstOccurrenceOf(":", false, false).trim().getIntValue();
    return -1;
}

} // namespace

OpenGate::OpenGate(const juce::File& folder, const juce::String& wildcardToHold, ThreadFilter threadsToHold)
    : wildcard(wildcardToHold),
      holdThread(std::move(threadsToHold))
{
    // With a thread filter the events name the opening thread, not its process.
    const unsigned int report = holdThread ? FAN_REPORT_TID : 0u;
    // FAN_CLASS_CONTENT is needed to receive permission events, and FAN_NONBLOCK keeps read from
    // blocking after poll.
    descriptor = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | report, O_RDONLY | O_LARGEFILE);
    if (descriptor < 0)
        return;
    if (::fanotify_mark(descriptor, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        folder.getFullPathName().toRawUTF8())
        != 0)
    {
        ::close(descriptor);
        descriptor = -1;
        return;
    }
    // The thread is started last, so it only ever sees a valid descriptor.
    listener = std::thread([this] { run(); });
}

OpenGate::~OpenGate()
{
    if (descriptor < 0)
        return;
    // Held opens are answered before the thread stops, and released makes the listener allow
    // anything that arrives in the meantime.
    release();
    stopping = true;
    listener.join();
    // Closing the group would also allow anything still pending.
    ::close(descriptor);
}

bool OpenGate::waitUntilHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return !held.empty(); });
}

juce::File OpenGate::heldFile()
{
    std::lock_guard<std::mutex> lock(mutex);
    return firstHeld;
}

void OpenGate::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    for (const int event : held)
        allow(event);
    held.clear();
}

void OpenGate::allow(int eventDescriptor)
{
    fanotify_response response{};
    response.fd = eventDescriptor;
    response.response = FAN_ALLOW;
    [[maybe_unused]] const auto written = ::write(descriptor, &response, sizeof response);
    ::close(eventDescriptor);
}

void OpenGate::run()
{
    alignas(fanotify_event_metadata) char buffer[8192];
    while (!stopping)
    {
        pollfd ready{descriptor, POLLIN, 0};
        // The 20 ms poll timeout bounds how long the thread takes to notice stopping.
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
        if (length <= 0)
            continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
        {
            // Events without a descriptor, such as a queue overflow, carry nothing to answer.
            if (event->fd < 0)
                continue;
            char path[PATH_MAX] = {};
            const auto link = "/proc/self/fd/" + std::to_string(event->fd);
            const ssize_t pathLength = ::readlink(link.c_str(), path, sizeof path - 1);
            const juce::File file(juce::String::fromUTF8(path, pathLength > 0 ? static_cast<int>(pathLength) : 0));

            // With FAN_REPORT_TID, pid is a thread id, so it is mapped to its process. The thread
            // is the main one when both are equal, e.g. thread 4200 in process 4200.
            const int process = holdThread ? processOf(event->pid) : event->pid;
            // Opens by this process are never held, so the test itself cannot block inside the
            // gate.
            const bool ownProcess = process == ::getpid();
            const bool threadToHold =
                !holdThread
                || holdThread(procText(event->pid, "comm").trimCharactersAtEnd("\n"), process == event->pid);

            std::lock_guard<std::mutex> lock(mutex);
            const bool hold = !released && !ownProcess && threadToHold && (event->mask & FAN_OPEN_PERM) != 0
                              && file.getFileName().matchesWildcard(wildcard, false);
            if (!hold)
            {
                allow(event->fd);
                continue;
            }
            // firstHeld names the first open held since the list was last empty.
            if (held.empty())
                firstHeld = file;
            held.push_back(event->fd);
            changed.notify_all();
        }
    }
}

} // namespace nelvaro::test
