#pragma once

#include "core/controller.h"
#include "pipeline/stop_check.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace nelvaro {

// Controllers made on a thread of their own while the analysis thread goes
// on (the embedded network's, made while the file is decoded). The making
// looks at a stop check before each of its costly steps: the run's stop
// request, and whether the controllers are still wanted. So a run that stops
// or fails before it takes them waits only for the step in progress, never
// for the rest of the making.
//
// Threads: start, take and the destructor on one thread (the analysis
// thread); the factory runs on the making thread and asks the stop check
// there.
class BackgroundControllers
{
public:
    // Makes `count` controllers with `threadsPerController` threads each, as
    // make_controllers does, asking `stop` between its steps; an empty vector
    // only when `stop` answered true.
    using Factory = std::function<std::vector<std::unique_ptr<IController>>(int count, int threadsPerController,
                                                                            const StopCheck& stop)>;

    BackgroundControllers() = default;
    // Abandons a making whose controllers were not taken and waits for its
    // step in progress.
    ~BackgroundControllers();

    BackgroundControllers(const BackgroundControllers&) = delete;
    BackgroundControllers& operator=(const BackgroundControllers&) = delete;

    // Starts the making (make_controllers when factory is empty); runStopped
    // is the run's stop request, asked from the making thread. Throws
    // ThreadStartFailure (a std::bad_alloc, pipeline/thread_start.h) when
    // its thread cannot be started.
    void start(Factory factory, int count, int threadsPerController, StopCheck runStopped);
    bool started() const { return making.valid(); }

    // Waits for the controllers. Empty when the run's stop request ended the
    // making; rethrows what the factory threw.
    std::vector<std::unique_ptr<IController>> take();

private:
    std::atomic<bool> abandoned{false};
    std::future<std::vector<std::unique_ptr<IController>>> making;
};

} // namespace nelvaro
