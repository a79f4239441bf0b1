#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace nelvaro {

// A thread that the system would not start: no room for its stack under the
// process's address-space limit or in memory, or the limit on threads
// reached. Every thread the processing road starts counts as memory, so this
// is a std::bad_alloc: whatever turns a failed allocation into "Not enough
// memory to open the audio file: " (or to save the file) says so for a
// thread too.
class ThreadStartFailure : public std::bad_alloc
{
public:
    const char* what() const noexcept override { return "Cannot start a thread"; }
};

// std::thread(function, args...), throwing ThreadStartFailure where
// std::thread throws std::system_error because the thread could not start.
// Reserve room in a container before moving the thread into it: a thread
// that is destroyed while it can still be joined ends the process.
template <typename Function, typename... Args>
std::thread launchThread(Function&& function, Args&&... args)
{
    try
    {
        return std::thread(std::forward<Function>(function), std::forward<Args>(args)...);
    }
    catch (const std::system_error&)
    {
        throw ThreadStartFailure();
    }
}

} // namespace nelvaro
