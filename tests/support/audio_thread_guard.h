#pragma once

// Counts heap allocations, frees and mutex locks made by the current thread
// while a guard is alive. The test executable replaces the C allocation
// functions and the pthread mutex lock functions with thin forwarders that
// count only on a thread whose guard (or allocation counter) is armed; every
// other call passes straight through, so the rest of the suite is unaffected.

#include "support/allocation_counter.h"

namespace nelvaro::test {

struct AudioThreadCounts
{
    unsigned long allocations = 0;
    unsigned long frees = 0;
    unsigned long locks = 0;
};

class AudioThreadGuard
{
public:
    AudioThreadGuard();
    ~AudioThreadGuard();
    AudioThreadGuard(const AudioThreadGuard&) = delete;
    AudioThreadGuard& operator=(const AudioThreadGuard&) = delete;

    // False in sanitizer builds, where nothing is counted.
    static bool active();

    // What this thread did since the guard was created.
    AudioThreadCounts counts() const;

private:
    nelvaro::test::ScopedAllocationCounter allocationCounter; // malloc, calloc, realloc
};

} // namespace nelvaro::test
