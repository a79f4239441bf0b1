#pragma once

#include "support/child_process.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace nelvaro::test {

// Another process that holds an exclusive lock (flock) on a file, as a
// running instance of the application holds its lock files (the flock tool
// locks the file that a shell opened, and the shell becomes sleep). The lock
// ends with the process, when release() is called or the object goes.
class LockHolder
{
public:
    // Starts the process and waits (up to 10 s) until it holds the lock; the
    // file is created when missing.
    explicit LockHolder(const juce::File& file);

    // Whether the process holds the lock.
    bool holds() const { return holding; }

    // Ends the process, and with it the lock.
    void release();

private:
    std::unique_ptr<ChildProcess> process;
    bool holding = false;
};

} // namespace nelvaro::test
