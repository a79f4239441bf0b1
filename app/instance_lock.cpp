#include "app/instance_lock.h"

namespace
{
// Names tried in one folder while the ones before are another account's.
constexpr int namesPerFolder = 4;
} // namespace

InstanceLock::InstanceLock (const juce::File& runtimeFolder, const juce::File& dataFolder)
{
    if (runtimeFolder != juce::File())
        places.push_back ({ runtimeFolder, "nelvaro-instance" });

    // A data folder in a home folder that several machines share: one lock
    // per machine.
    if (dataFolder != juce::File())
        places.push_back (
            { dataFolder, "instance-" + juce::File::createLegalFileName (juce::SystemStats::getComputerName()) });
}

InstanceLock::Outcome InstanceLock::acquire()
{
    for (const auto& place : places)
    {
        place.folder.createDirectory();

        bool taken = false;

        for (int n = 0; n < namesPerFolder; ++n)
        {
            const auto file =
                place.folder.getChildFile (place.stem + (n == 0 ? juce::String() : "-" + juce::String (n)) + ".lock");
            auto lock = std::make_unique<FileLock>();
            // Once a name is taken, the later ones only where they exist.
            const auto outcome = lock->tryLock (file, ! taken);

            if (outcome == FileLock::Outcome::heldElsewhere)
            {
                locks.clear();
                return Outcome::anotherInstanceRuns;
            }

            if (outcome == FileLock::Outcome::locked)
            {
                locks.emplace_back (file, std::move (lock));
                taken = true;
            }
        }
    }

    return locks.empty() ? Outcome::unavailable : Outcome::acquired;
}

juce::Array<juce::File> InstanceLock::getLockedFiles() const
{
    juce::Array<juce::File> files;

    for (const auto& lock : locks)
        files.add (lock.first);

    return files;
}
