#pragma once

#include <sched.h>

#include <thread>

namespace nelvaro {

// Processors this process may run on: its affinity mask (taskset, cgroups'
// cpusets), else every online processor; at least 1.
inline int availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
    {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    const int online = static_cast<int>(std::thread::hardware_concurrency());
    return online > 0 ? online : 1;
}

} // namespace nelvaro
