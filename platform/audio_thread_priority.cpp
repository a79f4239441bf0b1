/*
 * Walks this process's threads under /proc/self/task, picks the ones whose name marks them as
 * audio-device threads, and raises each one's scheduling: real-time round-robin first, otherwise a
 * lower nice value. The count it returns includes threads that were already raised.
 */
#include "platform/audio_thread_priority.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr int realtimePriority = 10;
constexpr int raisedNice = -10;

bool isAudioThread (const std::string& name)
{
    return name == "JUCE ALSA" || name == "threaded-ml";
}

std::string threadName (int tid)
{
    char path[64];
    std::snprintf (path, sizeof path, "/proc/self/task/%d/comm", tid);
    std::string name;

    if (FILE* f = std::fopen (path, "r"))
    {
        char buffer[32] = {};

        if (std::fgets (buffer, sizeof buffer, f) != nullptr)
            name = buffer;

        std::fclose (f);
    }

    // fgets keeps the newline that ends comm, so it is stripped here to let the name compare
    // exactly.
    while (! name.empty() && name.back() == '\n')
        name.pop_back();

    return name;
}

// True when the thread runs raised afterwards.
bool raise (int tid)
{
    const int policy = sched_getscheduler (tid);

    if (policy == SCHED_RR || policy == SCHED_FIFO)
        return true;

    sched_param param {};
    param.sched_priority = realtimePriority;

    if (sched_setscheduler (tid, SCHED_RR, &param) == 0)
        return true;

    // getpriority may return -1 as a real nice value, so errno is cleared first to tell a failure
    // apart.
    errno = 0;
    const int nice = getpriority (PRIO_PROCESS, (id_t) tid);

    if (errno == 0 && nice <= raisedNice)
        return true;

    return setpriority (PRIO_PROCESS, (id_t) tid, raisedNice) == 0;
}
} // namespace

int raiseAudioThreadPriority()
{
    DIR* tasks = opendir ("/proc/self/task");

    if (tasks == nullptr)
        return 0;

    int raised = 0;

    while (const dirent* entry = readdir (tasks))
    {
        // The "." and ".." entries give atoi 0 and fail the tid check.
        const int tid = std::atoi (entry->d_name);

        if (tid > 0 && isAudioThread (threadName (tid)) && raise (tid))
            ++raised;
    }

    closedir (tasks);
    return raised;
}
