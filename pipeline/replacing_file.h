#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace nelvaro {

// A new file that takes the place of a target only once it is complete, for
// the export and the copy of the original. It is written under a hidden
// temporary name in the folder of the file that the target finally names: a
// symbolic link (or a chain of them) is followed, so the file it points to is
// replaced and the link stays a link. commit() renames the temporary file
// over that file and gives it the permission bits of the file it replaces; a
// new file gets the usual ones (0644 less the umask). Until then an existing
// file stays as it was, and the temporary file is deleted when the object
// goes without a commit.
//
// The constructor creates the target's folder when it is missing and the
// empty temporary file, which its writer then opens and fills.
class ReplacingFile
{
public:
    explicit ReplacingFile(const juce::File& target);
    ~ReplacingFile();

    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Whether the temporary file was created, ready to be written.
    bool isReady() const { return ready; }
    // Whether the folder refused the temporary file: no right to create a
    // file there, or a read-only file system.
    bool folderRefused() const { return refused; }

    // The file that commit() replaces: the target with its links followed.
    const juce::File& getDestination() const { return destination; }
    const juce::File& getTemporaryFile() const { return temporary; }

    // Renames the finished temporary file over the destination; false when
    // that fails (the temporary file then goes with the object).
    bool commit();

private:
    juce::File destination, temporary;
    bool ready = false, refused = false, committed = false;
    bool replacesExisting = false;
    unsigned int permissions = 0; // of the file replaced
};

// The error text for a folder that refuses a new file:
// "Saving is not allowed in this folder: " followed by the folder's path.
std::string folderRefusesSavingMessage(const juce::File& folder);

} // namespace nelvaro
