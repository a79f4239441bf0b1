/*
 * Makes the controllers once, on a std::async thread. The stop check it passes to the factory
 * answers true when the destructor has set abandoned or when the run's own check answers true.
 * take hands back the future's result or rethrows the factory's exception.
 */
#include "pipeline/analysis/background_controllers.h"

#include "pipeline/thread_start.h"

#include <system_error>

namespace nelvaro {

BackgroundControllers::~BackgroundControllers()
{
    abandoned.store(true);
    // valid() is false when start never ran or take already consumed the future; only then does
    // the destructor skip the wait.
    if (making.valid())
        making.wait();
}

void BackgroundControllers::start(Factory factory, int count, int threadsPerController, StopCheck runStopped)
{
    if (!factory)
        factory = [](int n, int threads, const StopCheck& stop) { return make_controllers(n, threads, stop); };
    try
    {
        making = std::async(std::launch::async, [this, factory = std::move(factory), count, threadsPerController,
                                                 runStopped = std::move(runStopped)] {
            // The reference to runStopped points at the async lambda's own copy, which lives
            // through the whole factory call.
            return factory(count, threadsPerController,
                           [this, &runStopped] { return abandoned.load() || (runStopped && runStopped()); });
        });
    }
    catch (const std::system_error&)
    {
        // The making thread could not be started: memory, as for every
        // thread of the analysis.
        throw ThreadStartFailure();
    }
}

std::vector<std::unique_ptr<IController>> BackgroundControllers::take()
{
    return making.get();
}

} // namespace nelvaro
