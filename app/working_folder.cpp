#include "app/working_folder.h"

#include <charconv>

namespace
{
// The first line of a lock file that records a working folder.
constexpr const char* recordHeading = "Nelvaro working folder";

// A record of a few files takes a few hundred bytes; anything much longer is
// not one.
constexpr size_t maxRecordBytes = 64 * 1024;

// How long after the time in its name an earlier run made a folder's lock
// file (at once, normally), and how much earlier a clock may have said.
constexpr juce::int64 earlierLockLateMillis = 60 * 1000;
constexpr juce::int64 earlierLockEarlyMillis = 1000;

std::string hexOf (const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;

    for (const auto c : bytes)
    {
        hex += digits[((unsigned char) c) >> 4];
        hex += digits[((unsigned char) c) & 15];
    }

    return hex;
}

std::optional<std::string> bytesOfHex (const std::string& hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;

    const auto value = [] (char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };

    std::string bytes;

    for (size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = value (hex[i]), low = value (hex[i + 1]);

        if (high < 0 || low < 0)
            return std::nullopt;

        bytes += (char) (high * 16 + low);
    }

    return bytes;
}

// The line of the lock file that records a file made in the folder: its
// identity and its name's bytes in hexadecimal (a name may hold any byte but
// "/" and NUL, also a line break).
std::string fileLine (const WorkingFolder::Record::MadeFile& made)
{
    return "file " + std::to_string (made.identity.device) + " " + std::to_string (made.identity.inode) + " "
           + hexOf (made.name) + "\n";
}

std::optional<juce::uint64> numberOf (const std::string& text)
{
    juce::uint64 number = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars (text.data(), end, number);

    if (text.empty() || error != std::errc() || rest != end)
        return std::nullopt;

    return number;
}

std::vector<std::string> split (const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;

    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i == text.size() || text[i] == separator)
        {
            parts.push_back (text.substr (start, i - start));
            start = i + 1;
        }
    }

    return parts;
}

// The file of that name directly inside the folder, when the name is one
// name (no separator, not "." or "..") that a juce::String holds unchanged;
// an empty juce::File otherwise.
juce::File childNamed (const juce::File& folder, const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find ('/') != std::string::npos
        || name.find ('\0') != std::string::npos)
        return {};

    const auto text = juce::String::fromUTF8 (name.data(), (int) name.size());

    if (text.toStdString() != name)
        return {};

    const auto child = folder.getChildFile (text);
    return child.getParentDirectory() == folder && child.getFileName() == text ? child : juce::File();
}

// Deletes the recorded files that are still the ones recorded, the lock file
// (through the lock held on it) and the folder when that leaves it empty.
void removeRecorded (const juce::File& folder, const WorkingFolder::Record& record, FileLock& lock)
{
    for (const auto& made : record.files)
    {
        const auto file = childNamed (folder, made.name);

        if (file != juce::File())
            removeFileWithIdentity (file, made.identity);
    }

    lock.removeFile();
    removeEmptyFolderWithIdentity (folder, record.folder);
}

// A folder of an earlier run, whose lock file is empty: certainly the
// application's (see removeStaleWorkingFolders), it goes with its working
// copy. Anything in doubt leaves it.
void removeEarlierRunsFolder (const juce::File& folder, const EntryStatus& folderStatus, FileLock& lock)
{
    const auto digits = folder.getFileName().fromFirstOccurrenceOf (WorkingFolder::namePrefix, false, false);

    if (digits.length() > 15) // beyond the year 33,000
        return;

    const auto namedMillis = digits.getLargeIntValue();
    const auto lockFile = folder.getChildFile (WorkingFolder::lockFileName);
    const auto lockStatus = entryStatus (lockFile);

    const auto isOwnSingleFile = [] (const std::optional<EntryStatus>& s) {
        return s.has_value() && s->kind == EntryStatus::Kind::regularFile && s->ownedByCurrentUser && s->links == 1;
    };

    if (! isOwnSingleFile (lockStatus) || lockStatus->size != 0
        || lockStatus->modifiedMillis < namedMillis - earlierLockEarlyMillis
        || lockStatus->modifiedMillis > namedMillis + earlierLockLateMillis)
        return;

    const auto names = folderEntryNames (folder);

    if (! names.has_value() || names->size() > 2)
        return;

    juce::File copyFile;
    std::optional<EntryStatus> copyStatus;

    for (const auto& name : *names)
    {
        if (name == WorkingFolder::lockFileName)
            continue;

        copyFile = childNamed (folder, name);
        copyStatus = copyFile != juce::File() ? entryStatus (copyFile) : std::nullopt;

        if (name.size() < 5 || name.compare (name.size() - 4, 4, ".wav") != 0 || ! isOwnSingleFile (copyStatus)
            || copyStatus->modifiedMillis < lockStatus->modifiedMillis - earlierLockEarlyMillis)
            return;

        // The framework's WAV writer starts with its header; a run that ended
        // before the first bytes reached the file left it empty.
        const auto head = leadingBytes (copyFile, 12);
        const bool startsAsWav = head.size() == 12
                                 && (head.compare (0, 4, "RIFF") == 0 || head.compare (0, 4, "RF64") == 0)
                                 && head.compare (8, 4, "WAVE") == 0;

        if (! (startsAsWav || (head.empty() && copyStatus->size == 0)))
            return;
    }

    if (copyStatus.has_value() && ! removeFileWithIdentity (copyFile, copyStatus->identity))
        return;

    lock.removeFile();
    removeEmptyFolderWithIdentity (folder, folderStatus.identity);
}
} // namespace

std::string WorkingFolder::Record::text() const
{
    std::string result = std::string (recordHeading) + "\n";
    result += "folder " + std::to_string (folder.device) + " " + std::to_string (folder.inode) + "\n";

    for (const auto& made : files)
        result += fileLine (made);

    return result;
}

std::optional<WorkingFolder::Record> WorkingFolder::Record::parse (const std::string& text)
{
    // Every line complete: a record cut short (a run that ended while it
    // wrote) is no record.
    if (text.empty() || text.back() != '\n')
        return std::nullopt;

    const auto lines = split (text.substr (0, text.size() - 1), '\n');

    if (lines.size() < 2 || lines[0] != recordHeading)
        return std::nullopt;

    Record record;
    const auto folderLine = split (lines[1], ' ');

    if (folderLine.size() != 3 || folderLine[0] != "folder")
        return std::nullopt;

    const auto folderDevice = numberOf (folderLine[1]), folderInode = numberOf (folderLine[2]);

    if (! folderDevice || ! folderInode)
        return std::nullopt;

    record.folder = { *folderDevice, *folderInode };

    for (size_t i = 2; i < lines.size(); ++i)
    {
        const auto parts = split (lines[i], ' ');

        if (parts.size() != 4 || parts[0] != "file")
            return std::nullopt;

        const auto device = numberOf (parts[1]), inode = numberOf (parts[2]);
        const auto name = bytesOfHex (parts[3]);

        if (! device || ! inode || ! name || name->empty())
            return std::nullopt;

        record.files.push_back ({ *name, { *device, *inode } });
    }

    return record;
}

WorkingFolder::~WorkingFolder()
{
    clear();
}

juce::File WorkingFolder::createNext (const juce::File& tempFolder, juce::int64 millis)
{
    juce::File next;
    std::optional<Record> nextRecord;
    FileLock nextLock;

    // Two files opened within one millisecond must not share (and later
    // delete) one folder, nor may two processes: a name that any entry has
    // is passed over (the folder is made only where none is), and so is a
    // folder whose lock another process took first or whose folder another
    // process's clean-up removed before it was locked. A temp folder that
    // cannot be written to leaves the folder missing; a folder whose lock
    // file cannot be made stays unlocked (and unrecorded on disk: a run that
    // crashes leaves it).
    for (;; ++millis)
    {
        next = tempFolder.getChildFile (namePrefix + juce::String (millis));

        if (next == folder)
            continue;

        const auto made = createNewPrivateFolder (next);

        if (made == NewFolderOutcome::exists)
            continue;

        if (made == NewFolderOutcome::failed)
            break;

        const auto status = entryStatus (next);
        const auto outcome = nextLock.tryLock (next.getChildFile (lockFileName));

        if (outcome == FileLock::Outcome::locked || (outcome == FileLock::Outcome::unavailable && next.isDirectory()))
        {
            if (status.has_value() && status->kind == EntryStatus::Kind::folder)
                nextRecord = Record { status->identity, {} };

            // A lock file that cannot take the record stays as it is (and a
            // crash leaves the folder, unless it is empty and passes for an
            // earlier run's).
            if (nextRecord.has_value() && nextLock.isLocked())
                nextLock.append (nextRecord->text());

            break;
        }
    }

    clear();
    folder = next;
    record = std::move (nextRecord);
    lock = std::move (nextLock);
    return folder;
}

bool WorkingFolder::makeFile (const juce::File& file)
{
    if (! record.has_value() || file.getParentDirectory() != folder)
        return false;

    const auto name = file.getFileName().toStdString();

    if (childNamed (folder, name) != file || ! createNewEmptyFile (file))
        return false;

    const auto status = entryStatus (file);

    if (! status.has_value() || status->kind != EntryStatus::Kind::regularFile)
        return false;

    Record::MadeFile made { name, status->identity };
    record->files.push_back (made);

    // One line more in the lock file; a line that cannot be written leaves
    // the record on disk as it was (the file then stays after a crash).
    if (lock.isLocked())
        lock.append (fileLine (made));

    return true;
}

void WorkingFolder::clear()
{
    // Removed while still locked: to any other process it is in use until it
    // is gone.
    if (record.has_value())
        removeRecorded (folder, *record, lock);

    lock.unlock();
    folder = juce::File();
    record.reset();
}

bool WorkingFolder::isWorkingFolderName (const juce::String& name)
{
    const auto digits = name.fromFirstOccurrenceOf (namePrefix, false, false);
    return name.startsWith (namePrefix) && digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

int WorkingFolder::removeStaleWorkingFolders (const juce::File& tempFolder)
{
    int removed = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (tempFolder, false, juce::String (namePrefix) + "*",
                                                            juce::File::findDirectories))
    {
        const auto candidate = entry.getFile();

        if (! isWorkingFolderName (candidate.getFileName()))
            continue;

        const auto status = entryStatus (candidate);

        if (! status.has_value() || status->kind != EntryStatus::Kind::folder || ! status->ownedByCurrentUser)
            continue;

        // Only a folder whose lock this process can take is stale: a running
        // instance holds its own. What it records is removed while that lock
        // is held.
        FileLock staleLock;

        if (staleLock.tryLock (candidate.getChildFile (lockFileName), false) != FileLock::Outcome::locked)
            continue;

        const auto content = staleLock.readContent (maxRecordBytes);

        if (! content.has_value())
            continue;

        if (content->empty())
        {
            removeEarlierRunsFolder (candidate, *status, staleLock);
        }
        else
        {
            const auto stale = Record::parse (*content);

            if (! stale.has_value() || stale->folder != status->identity)
                continue;

            removeRecorded (candidate, *stale, staleLock);
        }

        removed += candidate.exists() ? 0 : 1;
    }

    return removed;
}
