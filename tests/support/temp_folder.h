#pragma once

#include <juce_core/juce_core.h>

#include <stdlib.h>

#include <string>

namespace nelvaro::test {

// Creates a new, empty folder in the system temp folder, named after `prefix`
// with a random suffix. mkdtemp creates it atomically, so test processes that
// run at the same time never share (and delete) each other's folder.
inline juce::File makeUniqueTempFolder(const std::string& prefix)
{
    const std::string base = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                 .getChildFile(juce::String::fromUTF8(prefix.c_str()))
                                 .getFullPathName()
                                 .toStdString();
    std::string pattern = base + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder: " + pattern);
    return juce::File(juce::String::fromUTF8(pattern.c_str()));
}

} // namespace nelvaro::test
