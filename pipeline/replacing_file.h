#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace nelvaro {

// The file that a save to `target` writes, found as the system finds the file
// when it opens the path: the target's folder is taken with its links
// followed, and while the name in the folder reached is a symbolic link, the
// link's text is taken from the real folder where the link lies (".." goes up
// from that folder, not from the text of the path that led there; an
// absolute text from the root), up to 40 links. A link to no file yet (in a
// folder that exists) names a new file, as it does for the system.
struct SaveDestination
{
    // The file to write, as a path without links (its name not a link
    // either); empty when there is none to write: the target is a folder, a
    // folder of its path is a file, a link names a folder, or the path cannot
    // be looked up.
    juce::File file;
    // Why there is none, for the user, when a reason is known beyond the
    // target itself: a folder on the way that does not exist ("The folder to
    // save into does not exist: " + that folder), or links that go round or
    // on too long. Empty otherwise.
    std::string problem;
};

SaveDestination findSaveDestination(const juce::File& target);

// A new file that takes the place of a target only once it is complete, for
// the export and the copy of the original. It is written under a hidden
// temporary name in the folder of the file that the target finally names
// (findSaveDestination): a symbolic link (or a chain of them) is followed, so
// the file it points to is replaced and the link stays a link. commit()
// renames the temporary file over that file and gives it the permission bits
// of the file it replaces; a new file gets the usual ones (0644 less the
// umask). Until then an existing file stays as it was, and the temporary file
// is deleted when the object goes without a commit.
//
// The constructor creates the empty temporary file, which its writer then
// opens and fills. It creates no folder: a target whose folder does not exist
// is not ready, and says so (getProblem).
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
    // Why the target names no file to write, when a reason is known
    // (SaveDestination::problem); empty otherwise.
    const std::string& getProblem() const { return problem; }

    // The file that commit() replaces: the target with its links followed.
    const juce::File& getDestination() const { return destination; }
    const juce::File& getTemporaryFile() const { return temporary; }

    // Renames the finished temporary file over the destination; false when
    // that fails (the temporary file then goes with the object).
    bool commit();

private:
    juce::File destination, temporary;
    std::string problem;
    bool ready = false, refused = false, committed = false;
    bool replacesExisting = false;
    unsigned int permissions = 0; // of the file replaced
};

// The error text for a folder that refuses a new file:
// "Saving is not allowed in this folder: " followed by the folder's path.
std::string folderRefusesSavingMessage(const juce::File& folder);

} // namespace nelvaro
