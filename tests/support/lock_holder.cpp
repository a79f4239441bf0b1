#include "support/lock_holder.h"

#include "platform/file_lock.h"

namespace nelvaro::test {

LockHolder::LockHolder(const juce::File& file)
{
    const std::string path = file.getFullPathName().toStdString();
    // The shell opens the file, the flock tool locks that open file, and the
    // shell becomes sleep, which keeps it: ending the process ends the lock.
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec 9>>\"$0\" && flock 9 && exec sleep 300", path},
        std::vector<std::string>{}, juce::File(), juce::File());
    if (!process->started())
        return;
    // A probe that gets the lock first lets it go at once; the tool waits for it.
    holding = waitUntil(std::chrono::seconds(10), [&] {
        FileLock probe;
        return probe.tryLock(file, false) == FileLock::Outcome::heldElsewhere;
    });
}

void LockHolder::release()
{
    if (process != nullptr)
        process->terminate();
    holding = false;
}

} // namespace nelvaro::test
