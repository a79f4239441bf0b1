#include "app/working_folder.h"

#include "platform/temp_folder.h"

WorkingFolder::~WorkingFolder()
{
    clear();
}

juce::File WorkingFolder::createNext (const juce::File& tempFolder, juce::int64 millis)
{
    auto next = tempFolder.getChildFile (namePrefix + juce::String (millis));

    // Two files opened within one millisecond must not share (and later
    // delete) one folder.
    while (next.exists() || next == folder)
        next = tempFolder.getChildFile (namePrefix + juce::String (++millis));

    next.createDirectory();
    clear();
    folder = next;
    return folder;
}

void WorkingFolder::clear()
{
    if (folder != juce::File())
        remove (folder);

    folder = juce::File();
}

bool WorkingFolder::isWorkingFolderName (const juce::String& name)
{
    const auto digits = name.fromFirstOccurrenceOf (namePrefix, false, false);
    return name.startsWith (namePrefix) && digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

void WorkingFolder::remove (const juce::File& workingFolder)
{
    if (isWorkingFolderName (workingFolder.getFileName()) && isFolderOwnedByCurrentUser (workingFolder))
        workingFolder.deleteRecursively (false);
}

int WorkingFolder::removeStaleWorkingFolders (const juce::File& tempFolder)
{
    int removed = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (tempFolder, false, juce::String (namePrefix) + "*",
                                                            juce::File::findDirectories))
    {
        const auto candidate = entry.getFile();

        if (isWorkingFolderName (candidate.getFileName()) && isFolderOwnedByCurrentUser (candidate))
        {
            remove (candidate);
            removed += candidate.exists() ? 0 : 1;
        }
    }

    return removed;
}
