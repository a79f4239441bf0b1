#pragma once

#include <juce_core/juce_core.h>

/** The file that the start-up command line asks the application to open, or
    an empty juce::File when there is none.

    The text is trimmed of surrounding white space; when it then both starts
    and ends with a double quote, that one pair is removed (inner quotes and a
    quote at one end only stay). A relative path is resolved against
    workingDirectory. Only an existing file that is not a directory is
    returned: a missing path, a folder or a text naming several paths gives an
    empty juce::File. */
juce::File fileFromCommandLine (const juce::String& commandLine,
                                const juce::File& workingDirectory = juce::File::getCurrentWorkingDirectory());
