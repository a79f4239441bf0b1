#include "app/command_line.h"

juce::File fileFromCommandLine (const juce::String& commandLine, const juce::File& workingDirectory)
{
    auto text = commandLine.trim();

    if (text.isEmpty())
        return {};

    if (text.startsWithChar ('"') && text.endsWithChar ('"'))
        text = text.length() >= 2 ? text.substring (1, text.length() - 1) : juce::String();

    if (text.isEmpty())
        return {};

    // getChildFile keeps an absolute path (also one starting with "~") as it is.
    const auto file = workingDirectory.getChildFile (text);
    return file.existsAsFile() ? file : juce::File();
}
