#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace nelvaro::test {

// A small tmpfs mounted on a fresh folder, for tests of a disk that fills up.
// Mounting needs the right to mount; it happens in the test process's own
// mount namespace (enterPrivateMountNamespace in support/app_harness.h), so no
// other process sees the disk. Unmounted when the object goes.
class SmallDisk
{
public:
    // Creates the folder mountPoint and mounts a tmpfs of `size` bytes ("1m",
    // "64k": tmpfs's own notation) there.
    SmallDisk(const juce::File& mountPoint, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // False when the disk could not be mounted (no right to mount).
    bool mounted() const { return isMounted; }

    // Writes a file of that name on the disk until the disk is full; returns
    // whether the disk refused more (ENOSPC).
    bool fill(const std::string& fileName = "filler") const;

    const juce::File folder;

private:
    bool isMounted = false;
};

} // namespace nelvaro::test
