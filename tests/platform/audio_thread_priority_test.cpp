// Raising the scheduling of the threads that feed the audio device: only
// those threads, and only as far as the system allows.
#include "platform/audio_thread_priority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{
// A thread with a name that waits until it is told to end.
struct NamedThread
{
    explicit NamedThread (const char* name)
        : thread ([this, name] {
              pthread_setname_np (pthread_self(), name);
              tid = (int) syscall (SYS_gettid);
              while (! done)
                  std::this_thread::sleep_for (std::chrono::milliseconds (1));
          })
    {
        while (tid.load() == 0)
            std::this_thread::yield();
    }

    ~NamedThread()
    {
        done = true;
        thread.join();
    }

    bool raised() const
    {
        const int policy = sched_getscheduler (tid);
        return policy == SCHED_RR || getpriority (PRIO_PROCESS, (id_t) tid) < 0;
    }

    std::atomic<int> tid { 0 };
    std::atomic<bool> done { false };
    std::thread thread;
};
} // namespace

TEST (AudioThreadPriority, RaisesTheDeviceThreadsOnlyWhereAllowed)
{
    NamedThread device ("JUCE ALSA"), stream ("threaded-ml"), other ("WaveformPeaks");
    const int raised = raiseAudioThreadPriority();

    // Allowed for the administrator; elsewhere as far as the limits allow.
    if (geteuid() == 0)
    {
        EXPECT_EQ (raised, 2);
        EXPECT_EQ (sched_getscheduler (device.tid), SCHED_RR);
        EXPECT_EQ (sched_getscheduler (stream.tid), SCHED_RR);
    }

    EXPECT_EQ (device.raised(), raised == 2);
    EXPECT_EQ (stream.raised(), raised == 2);
    EXPECT_FALSE (other.raised());

    // Again: nothing more to do, the same count.
    EXPECT_EQ (raiseAudioThreadPriority(), raised);
}
