#pragma once

#include <juce_core/juce_core.h>

#include <stdlib.h>

#include <map>
#include <stdexcept>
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

// A fresh folder of its own under the system temp folder (see
// makeUniqueTempFolder), deleted with everything in it when the object goes.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "nelvaro_test") : dir(makeUniqueTempFolder(prefix)) {}
    ~TempFolder() { dir.deleteRecursively(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // A file or folder inside; `name` may hold slashes ("in/take.wav").
    juce::File file(const juce::String& name) const { return dir.getChildFile(name); }
    juce::File file(const std::string& name) const { return file(juce::String::fromUTF8(name.c_str())); }
    juce::File file(const char* name) const { return file(juce::String::fromUTF8(name)); }

    // The same as UTF-8 paths.
    std::string path(const std::string& name) const { return file(name).getFullPathName().toStdString(); }
    std::string path() const { return dir.getFullPathName().toStdString(); }

    const juce::File dir;
};

// The files and folders below `folder` and everything that tells them apart:
// each one's path from the folder and its bytes (empty for a folder), for
// checking that nothing in a folder changed.
inline std::map<juce::String, std::string> folderContents(const juce::File& folder)
{
    std::map<juce::String, std::string> contents;
    for (const auto& f : folder.findChildFiles(juce::File::findFilesAndDirectories, true, "*"))
    {
        juce::MemoryBlock bytes;
        f.loadFileAsData(bytes);
        // An empty block has no data pointer at all.
        if (bytes.getSize() > 0)
            contents[f.getRelativePathFrom(folder)].assign(static_cast<const char*>(bytes.getData()), bytes.getSize());
        else
            contents[f.getRelativePathFrom(folder)];
    }
    return contents;
}

} // namespace nelvaro::test
