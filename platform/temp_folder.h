#pragma once

#include <juce_core/juce_core.h>

// What the application needs of the system for its temporary working folders.

/** The system temp folder: the folder named by the TMPDIR environment
    variable when that is an absolute path of an existing folder, otherwise
    /tmp. */
juce::File systemTempFolder();

/** The current time in whole milliseconds since 1970-01-01 00:00 UTC. */
juce::int64 millisecondsSinceEpoch();

/** True when the path names a real folder (not a symbolic link to one) that
    belongs to the user running the application. */
bool isFolderOwnedByCurrentUser (const juce::File& folder);
