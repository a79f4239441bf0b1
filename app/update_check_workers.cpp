#include "app/update_check_workers.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <system_error>
#include <vector>

UpdateCheckWorkers::~UpdateCheckWorkers()
{
    stop();

    std::unique_lock<std::mutex> guard (lock);
    workerEnded.wait (guard, [this] { return unended() == 0; });
    std::list<Record> remaining;
    remaining.splice (remaining.end(), records);
    auto cancelThread = std::move (canceller);
    guard.unlock();

    for (auto& r : remaining)
        if (r.thread.joinable())
            r.thread.join();

    if (cancelThread.joinable())
        cancelThread.join();
}

UpdateCheckWorkers& UpdateCheckWorkers::instance()
{
    // Never destroyed: a worker that outlived a shutDown that gave up on it
    // still finds it.
    static auto* workers = new UpdateCheckWorkers();
    return *workers;
}

bool UpdateCheckWorkers::start (std::function<void (Worker&)> task)
{
    std::lock_guard<std::mutex> guard (lock);

    if (stopping)
        return false;

    // Workers that have ended are let go: all that is left of them is the
    // return of their thread, which is not waited for while the application
    // runs.
    for (auto& t : takeEndedThreads())
        t.detach();

    auto& record = records.emplace_back();

    try
    {
        // The worker waits for this lock before it can touch its record.
        record.thread = std::thread ([this, &record, task = std::move (task)]() mutable {
            Worker worker (*this, record);
            task (worker);
            task = nullptr; // what the task holds goes before the worker counts as ended
            end (record);
        });
    }
    catch (const std::system_error&)
    {
        records.pop_back();
        return false;
    }

    return true;
}

void UpdateCheckWorkers::end (Record& record)
{
    std::lock_guard<std::mutex> guard (lock);
    record.ended = true;
    workerEnded.notify_all();
}

void UpdateCheckWorkers::stop()
{
    std::lock_guard<std::mutex> guard (lock);

    if (stopping)
        return;

    stopping = true;

    // From now on no worker begins a connection: the canceller sees every
    // one there will be.
    if (std::none_of (records.begin(), records.end(), [] (const Record& r) { return r.connecting != nullptr; }))
        return;

    // Not here: a cancel waits for the name lookup in progress, which can
    // take many seconds.
    try
    {
        canceller = std::thread ([this] { cancelConnections(); });
    }
    catch (const std::system_error&)
    {
        // No thread: the connections end at their check's time-out.
    }
}

void UpdateCheckWorkers::cancelConnections()
{
    std::unique_lock<std::mutex> guard (lock);
    std::vector<Record*> cancelled;

    // A record marked cancelling keeps its stream, and its worker does not
    // end, until its cancel is over.
    for (auto& r : records)
    {
        if (r.connecting != nullptr)
        {
            r.cancelling = true;
            cancelled.push_back (&r);
        }
    }

    for (auto* r : cancelled)
    {
        auto* stream = r->connecting;
        guard.unlock();
        stream->cancel();
        guard.lock();
        r->cancelling = false;
        cancelEnded.notify_all();
    }
}

bool UpdateCheckWorkers::shutDown (std::chrono::milliseconds timeout)
{
    stop();

    std::unique_lock<std::mutex> guard (lock);
    const bool allEnded = workerEnded.wait_for (guard, timeout, [this] { return unended() == 0; });

    // Ended workers are joined, so that not even their thread's return is
    // left when the framework goes; one that has not ended keeps its record.
    auto endedThreads = takeEndedThreads();

    // A worker ends only after the cancel of its connection: with every
    // worker ended, the canceller has nothing left to do but return.
    std::thread cancelThread;

    if (allEnded)
        cancelThread = std::move (canceller);

    guard.unlock();

    for (auto& t : endedThreads)
        t.join();

    if (cancelThread.joinable())
        cancelThread.join();

    return allEnded;
}

std::vector<std::thread> UpdateCheckWorkers::takeEndedThreads()
{
    std::vector<std::thread> threads;

    for (auto r = records.begin(); r != records.end();)
    {
        if (r->ended)
        {
            threads.push_back (std::move (r->thread));
            r = records.erase (r);
        }
        else
        {
            ++r;
        }
    }

    return threads;
}

int UpdateCheckWorkers::running() const
{
    std::lock_guard<std::mutex> guard (lock);
    return unended();
}

int UpdateCheckWorkers::unended() const
{
    int count = 0;

    for (const auto& r : records)
        if (! r.ended)
            ++count;

    return count;
}

bool UpdateCheckWorkers::Worker::connect (juce::WebInputStream& stream)
{
    {
        std::lock_guard<std::mutex> guard (owner.lock);

        if (owner.stopping)
            return false;

        record.connecting = &stream;
    }

    const bool connected = stream.connect (nullptr);

    // The stream stays until a cancel that has begun is over; after this,
    // the canceller no longer reaches it.
    std::unique_lock<std::mutex> guard (owner.lock);
    owner.cancelEnded.wait (guard, [this] { return ! record.cancelling; });
    record.connecting = nullptr;
    return connected && ! owner.stopping;
}

bool UpdateCheckWorkers::Worker::stopRequested() const
{
    return owner.stopping;
}

bool UpdateCheckWorkers::Worker::post (std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> guard (owner.lock);

        // Under the lock: once stop has returned, nothing more reaches the
        // message manager from a worker.
        if (! owner.stopping)
            return juce::MessageManager::callAsync (std::move (call));
    }

    return false;
}
