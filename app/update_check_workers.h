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

    Cancelling a connection can take as long as the name lookup in progress
    (the network library waits for its lookup thread, which a name server
    that never answers holds for as long as the resolver's time-outs allow),
    so stop leaves the cancels to a thread of their own and returns at once;
    and a cancel does not wake a worker that waits for its connection to be
    made (a host that drops packets), which goes on waiting until that wait's
    time-out. When shutDown gives up on a worker or a cancel, that one is
    still inside the network library, which needs the process's statics: the
    caller then ends the process without its static destructors (the
    application does).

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

    /** Stops and waits for every worker and cancel, however long that takes
        (a check's time-out, or a name lookup in progress when that lasts
        longer). */
    ~UpdateCheckWorkers();

    /** The object that the application's checks use; never destroyed. */
    static UpdateCheckWorkers& instance();

    /** Runs task on a thread of its own and returns at once; false, and the
        task does not run, once stop has begun or when no thread can be
        started. */
    bool start (std::function<void (Worker&)> task);

    /** From now on no worker starts, every connection being made is
        cancelled (on a thread of its own) and no worker posts anything.
        Returns at once. */
    void stop();

    /** stop, then waits up to timeout for every worker to end; true when
        none runs any more, nor any cancel. False: one still runs, and must
        find the network library's statics in place for as long as it does. */
    bool shutDown (std::chrono::milliseconds timeout);

    /** How many workers have not ended yet. */
    int running() const;

private:
    struct Record
    {
        std::thread thread;
        bool ended = false;
        juce::WebInputStream* connecting = nullptr;
        bool cancelling = false; // the canceller works on connecting: the worker keeps the stream
    };

    void end (Record& record);

    /** The canceller's work: cancels every connection being made. */
    void cancelConnections();

    int unended() const; // with the lock held

    /** The threads of the workers that have ended, whose records go; with
        the lock held. */
    std::vector<std::thread> takeEndedThreads();

    mutable std::mutex lock;
    std::condition_variable workerEnded;
    std::condition_variable cancelEnded;
    std::atomic<bool> stopping { false };
    std::list<Record> records; // the workers not yet joined or let go, in order of start
    std::thread canceller;     // started by stop when a connection was being made

    JUCE_DECLARE_NON_COPYABLE (UpdateCheckWorkers)
};
