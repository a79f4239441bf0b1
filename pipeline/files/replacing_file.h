#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace nelvaro {

// The file that a save to `target` writes, found as the system finds the file
// when it opens the path, byte for byte: one name at a time from the root, a
// name that is a symbolic link followed with the link's text taken from the
// real folder where the link lies (".." goes up from that folder, not from
// the text of the path that led there; an absolute text from the root), up to
// 40 links in all. A link to no file yet (in a folder that exists) names a new
// file, as it does for the system.
//
// The application names files in UTF-8: a path that is not strict UTF-8 (an
// overlong form, a surrogate, a code point beyond U+10FFFF, a stray byte) or
// that the framework would not keep byte for byte is refused rather than
// read as some other file.
struct SaveDestination
{
    // The file to write, as a path without links (its name not a link
    // either); empty when there is none to write: something other than a
    // regular file stands there, a folder of its path is a file, a link's
    // text ends in a slash, or the path cannot be looked up.
    juce::File file;
    // Why there is none, for the user, when a reason is known beyond the
    // target itself: a folder on the way that does not exist ("The folder to
    // save into does not exist: " + that folder), links that go round or on
    // too long, a name or path longer than the system takes, a name that the
    // file system does not take, a path that is not UTF-8, or something that
    // is not a regular file at the destination ("Cannot save over a folder: ",
    // "... a named pipe: ", "... a device: ", "... a socket: " + its path).
    // Empty otherwise.
    std::string problem;
};

SaveDestination findSaveDestination(const juce::File& target);

// A new file that takes the place of a target only once it is complete, for
// the export and the copy of the original. It is written under a hidden
// temporary name in the folder of the file that the target finally names
// (findSaveDestination): a symbolic link (or a chain of them) is followed, so
// the file it points to is replaced and the link stays a link. The folder is
// held open from the start, and every step works on names in it, so a path
// near the system's limit saves as a short one does, and the temporary name
// is never longer than the system allows (a long name is shortened in it).
//
// commit() renames the temporary file over that file and gives it the
// permission bits of the file it replaces; a new file gets the usual ones
// (0644 less the umask). It replaces only a regular file, or puts a new file
// where there is none: whatever else stands there by then (a named pipe made
// while the file was written) stays, and the commit fails with the reason.
// Until then an existing file stays as it was, and the temporary file is
// deleted when the object goes without a commit.
//
// The constructor creates the empty temporary file and keeps it open; its
// writer fills it through the descriptor. It creates no folder: a target whose
// folder does not exist is not ready, and says so (getProblem).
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
    // Why the target names no file to write, or why the commit failed, when a
    // reason is known (SaveDestination::problem); empty otherwise.
    const std::string& getProblem() const { return problem; }

    // The file that commit() replaces: the target with its links followed.
    const juce::File& getDestination() const { return destination; }

    // The temporary file, open for reading and writing while the object
    // lives (DescriptorOutputStream, DescriptorInputStream); -1 when it is not
    // ready.
    int getTemporaryDescriptor() const { return temporaryDescriptor; }
    // Its size now; -1 when it is not ready.
    juce::int64 getTemporarySize() const;

    // Renames the finished temporary file over the destination; false when
    // that fails (the temporary file then goes with the object).
    bool commit();

private:
    bool exchangeWithDestination();

    juce::File destination;
    std::string name, temporaryName; // in the folder
    std::string problem;
    int folderDescriptor = -1, temporaryDescriptor = -1;
    bool ready = false, refused = false, committed = false;
    bool temporaryNameLost = false; // what stood at the destination could not be put back from it
    bool replacesExisting = false;
    unsigned int permissions = 0; // of the file replaced
};

// The error text for a folder that refuses a new file:
// "Saving is not allowed in this folder: " followed by the folder's path.
std::string folderRefusesSavingMessage(const juce::File& folder);

} // namespace nelvaro
