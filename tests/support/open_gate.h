#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nelvaro::test {

// Holds other processes' opening of files in one folder until the test
// releases them: a program that opens such a file waits inside open() for as
// long as the gate holds it, so the test decides when the program goes on
// instead of racing it. Files whose names match the wildcard are held (until
// release()); every other open in the folder is allowed at once.
//
// Works through a fanotify permission mark on the folder, which needs the
// right to administer the system (root). isActive() says whether it works;
// without it the gate holds nothing.
//
// With holdThread, only opens made by a thread that it accepts are held; it
// gets the thread's name as the system shows it (at most 15 characters; a
// longer name given to a thread is not taken, and the thread keeps the name
// of the one that started it) and whether the thread is its process's main
// thread. Every other open goes on.
class OpenGate
{
public:
    using ThreadFilter = std::function<bool(const juce::String& threadName, bool isMainThread)>;

    OpenGate(const juce::File& folder, const juce::String& wildcard, ThreadFilter holdThread = {});
    ~OpenGate(); // releases every open it holds

    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    bool isActive() const { return descriptor >= 0; }

    // Waits until an open of a matching file is being held; false when none
    // came in time. heldFile() then names the file.
    bool waitUntilHeld(std::chrono::milliseconds timeout);
    juce::File heldFile();

    // Lets the held opens, and every later one, go on.
    void release();

private:
    void run();
    void allow(int eventDescriptor);

    const juce::String wildcard;
    const ThreadFilter holdThread;
    int descriptor = -1;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> held; // event descriptors of the held opens
    juce::File firstHeld;
    bool released = false;

    std::thread listener;
};

} // namespace nelvaro::test
