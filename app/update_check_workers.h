#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

/** The threads of the update checks in flight, kept so that none outlives
    the framework.

    A check must never delay the window or a user action, so each runs on a
    thread of its own that nothing waits for while the application runs. Its
    end, though, must come before the message manager and the framework's
    statics go: a worker that posts its result while the message manager is
    being deleted, or that closes its connection after the framework's
    network statics are gone, works on dead objects. So whoever tears the
    message manager down (the application at shutdown, the test runner at its
    end) first calls shutDown: it cancels the requests in flight, lets no
    worker post from then on, and waits, bounded, for every worker to end.

    The application's checks use instance(); a test may hand its checkers an
    object of its own.

    Threads: start, stop, shutDown and running on the message thread (or the
    thread that tears the message manager down); a Worker's operations on the
    worker it was handed to. */
class UpdateCheckWorkers
{
    struct Record;

public:
    /** What a worker does that stop must reach or prevent. */
    class Worker
    {
    public:
        /** Connects the stream unless stop has begun. While the connection
            is being made (the wait for the reply's head, where a slow host
            keeps a worker longest) stop cancels it; false when it failed or
            was cancelled. The framework's stream may be cancelled from
            another thread only then: afterwards its reads look at its state
            unguarded, so a worker reading a body asks stopRequested between
            reads instead. */
        bool connect (juce::WebInputStream& stream);

        /** Whether stop has begun: the worker should end soon. */
        bool stopRequested() const;

        /** Posts the call to the message thread unless stop has begun;
            returns whether it was posted. A call that is not posted is
            destroyed on this thread. */
        bool post (std::function<void()> call);

    private:
        friend class UpdateCheckWorkers;
        Worker (UpdateCheckWorkers& owner, Record& record) : owner (owner), record (record) {}

        UpdateCheckWorkers& owner;
        Record& record;
    };

    UpdateCheckWorkers() = default;

    /** Stops and waits for every worker, however long that takes (each ends
        within its check's time-out). */
    ~UpdateCheckWorkers();

    /** The object that the application's checks use; never destroyed. */
    static UpdateCheckWorkers& instance();

    /** Runs task on a thread of its own and returns at once; false, and the
        task does not run, once stop has begun or when no thread can be
        started. */
    bool start (std::function<void (Worker&)> task);

    /** From now on no worker starts, every connection being made is
        cancelled, and no worker posts anything. Returns at once. */
    void stop();

    /** stop, then waits up to timeout for every worker to end; true when
        none runs any more. */
    bool shutDown (std::chrono::milliseconds timeout);

    /** How many workers have not ended yet. */
    int running() const;

private:
    struct Record
    {
        std::thread thread;
        bool ended = false;
        juce::WebInputStream* connecting = nullptr;
    };

    void end (Record& record);
    int unended() const; // with the lock held

    /** The threads of the workers that have ended, whose records go; with
        the lock held. */
    std::vector<std::thread> takeEndedThreads();

    mutable std::mutex lock;
    std::condition_variable workerEnded;
    std::atomic<bool> stopping { false };
    std::list<Record> records; // the workers not yet joined or let go, in order of start

    JUCE_DECLARE_NON_COPYABLE (UpdateCheckWorkers)
};
