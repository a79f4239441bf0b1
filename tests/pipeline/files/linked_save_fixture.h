#pragma once

// Saves through symbolic links: a tree of real folders, linked folders and
// chains of relative and absolute links, with the file each save must write
// (as the system resolves the links) or the reason it must fail; links whose
// bytes are no UTF-8 or a form of it that reads as other names ("/", "..", a
// NUL); named pipes, devices and sockets in a file's place; names and paths
// as long as the system takes, and a byte longer; and a snapshot of the tree
// that shows whatever else a save changed.

#include <juce_core/juce_core.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro::test {

struct LinkedSave
{
    std::string name;
    juce::File target;      // what the user chose
    juce::File destination; // the file the save writes; empty when it must fail
    std::string problem;    // the reason it fails; empty: the save's own failure, naming the target
};

inline void makeLink(const std::string& text, const juce::File& link)
{
    if (::symlink(text.c_str(), link.getFullPathName().toRawUTF8()) != 0)
        throw std::runtime_error("cannot make the link " + link.getFullPathName().toStdString());
}

inline void makeFile(const juce::File& file, const juce::String& text)
{
    if (!file.replaceWithText(text))
        throw std::runtime_error("cannot write " + file.getFullPathName().toStdString());
}

// A file named by bytes that need not be UTF-8.
inline void makeFileAt(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.good())
        throw std::runtime_error("cannot write " + path);
}

inline void makeFifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("cannot make the named pipe " + path);
}

// A socket bound to the path; it stays when its descriptor is closed.
inline void makeSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("the socket's path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0)
        ::close(s);
    if (!bound)
        throw std::runtime_error("cannot make the socket " + path);
}

// A device node like /dev/null (1, 3); false where the system allows none.
inline bool makeNullDevice(const std::string& path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

// Builds the tree in `root` (an empty folder):
//   data/out/, data/archive/      real folders
//   home/Out -> ../data/out       a relative link to a folder
//   home/OutAbs -> <root>/data/out  an absolute one
//   home/Arch -> ../data/archive
//   home/Gone -> ../data/nothing  a link to no folder
//   data/archive/back -> ../../home/Out  back to data/out through a linked folder
// and the links of each case. Read by the text of the path, "home/Out/.."
// is "home"; for the system it is "data".
inline std::vector<LinkedSave> makeLinkedSaves(const juce::File& root)
{
    const std::string r = root.getFullPathName().toStdString();
    const juce::File out = root.getChildFile("data/out"), archive = root.getChildFile("data/archive");
    if (out.createDirectory().failed() || archive.createDirectory().failed()
        || root.getChildFile("home").createDirectory().failed())
        throw std::runtime_error("cannot make the folders in " + r);
    makeLink("../data/out", root.getChildFile("home/Out"));
    makeLink(r + "/data/out", root.getChildFile("home/OutAbs"));
    makeLink("../data/archive", root.getChildFile("home/Arch"));
    makeLink("../data/nothing", root.getChildFile("home/Gone"));
    makeLink("../../home/Out", archive.getChildFile("back"));

    // The reported case: a relative link in a linked folder.
    makeLink("../archive/take_default.wav", out.getChildFile("take_default.wav"));
    makeFile(archive.getChildFile("take_default.wav"), "the user's older file");
    // The same through an absolute link to the folder.
    makeLink("../archive/absolute_folder.wav", out.getChildFile("absolute_folder.wav"));
    // An absolute link text that goes up from a linked folder.
    makeLink(r + "/home/Out/../archive/absolute_text.wav", out.getChildFile("absolute_text.wav"));
    // A chain of relative and absolute links through linked folders.
    makeLink("../../home/Arch/hop1.wav", out.getChildFile("chain.wav"));
    makeLink(r + "/data/archive/back/hop2.wav", archive.getChildFile("hop1.wav"));
    makeLink("../archive/chain.wav", out.getChildFile("hop2.wav"));
    makeFile(archive.getChildFile("chain.wav"), "the user's older file");
    // A link to no file yet, in a folder that exists.
    makeLink("../archive/new.wav", out.getChildFile("new.wav"));
    // A plain file in a linked folder.
    makeFile(out.getChildFile("plain.wav"), "the user's older file");
    // Links into folders that do not exist.
    makeLink("../missing/lost.wav", out.getChildFile("lost.wav"));
    // Two links that name each other.
    makeLink("loop_b.wav", out.getChildFile("loop_a.wav"));
    makeLink("../../home/Out/loop_a.wav", out.getChildFile("loop_b.wav"));
    // Links that name a folder.
    makeLink("../archive", out.getChildFile("to_folder.wav"));
    makeLink("../archive/slash.wav/", out.getChildFile("slash.wav"));
    // Chains of as many links as the system follows in one path, and one more.
    for (const int count : {40, 41})
    {
        const std::string prefix = "chain" + std::to_string(count) + "_";
        for (int i = 0; i < count - 1; ++i)
            makeLink(prefix + std::to_string(i + 1) + ".wav", out.getChildFile(prefix + std::to_string(i) + ".wav"));
        makeLink("../archive/" + prefix + "end.wav", out.getChildFile(prefix + std::to_string(count - 1) + ".wav"));
    }

    // Links whose text is no UTF-8, or a form of it that the framework would
    // read as other names: an overlong "/" (C0 AF) after "..", overlong dots
    // as a folder, an overlong NUL that would end the name, a surrogate, a
    // code point beyond U+10FFFF, and a Latin-1 letter. Each names a file of
    // that very name for the system; the files the framework would read
    // instead hold the user's older files.
    const std::string o = r + "/data/out/";
    makeFile(root.getChildFile("data/victim.wav"), "the user's older file");
    makeFile(out.getChildFile("victim.wav"), "the user's older file");
    makeLink("..\xC0\xAFvictim.wav", out.getChildFile("overlong_slash.wav"));
    makeFileAt(o + "..\xC0\xAFvictim.wav", "a file of that very name");
    makeLink("\xC0\xAE\xC0\xAE/victim.wav", out.getChildFile("overlong_dots.wav"));
    if (::mkdir((o + "\xC0\xAE\xC0\xAE").c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the folder of overlong dots");
    makeLink("victim.wav\xC0\x80.wav", out.getChildFile("overlong_nul.wav"));
    makeLink("../archive/\xED\xA0\x80.wav", out.getChildFile("surrogate.wav"));
    makeLink("../archive/\xF4\x90\x80\x80.wav", out.getChildFile("beyond_unicode.wav"));
    makeLink("../archive/caf\xE9.wav", out.getChildFile("latin1.wav"));
    makeFileAt(r + "/data/archive/caf\xE9.wav", "the user's older file");
    makeLink("../archive/\xff\xfe.wav", out.getChildFile("bytes.wav"));
    makeLink("../\xC0\xAE\xC0\xAE_missing/victim.wav", out.getChildFile("missing_bytes.wav"));
    // A name in UTF-8 that is not ASCII.
    makeLink("../archive/caf\xC3\xA9.wav", out.getChildFile("utf8.wav"));

    // What is no regular file, in a file's place or named by a link.
    makeFifo(o + "pipe.wav");
    makeLink("pipe.wav", out.getChildFile("to_pipe.wav"));
    makeSocket(o + "socket.wav");
    // A device of the tree's own where the system allows one: a save that
    // replaced what a link names would otherwise replace /dev/null itself.
    // Without that right /dev/null cannot be replaced either.
    const bool device = makeNullDevice(o + "device.wav");
    const std::string deviceLinkText = device ? "device.wav" : "/dev/null";
    makeLink(deviceLinkText, out.getChildFile("to_device.wav"));

    // Names as long as the system takes (255 bytes), one new, one replaced
    // through a link, one in two-byte letters; and one byte longer.
    const std::string longName = std::string(251, 'n') + ".wav";
    const std::string longLetters = [] {
        std::string name;
        for (int i = 0; i < 125; ++i)
            name += "\xC3\xA9";
        return name + "x.wav";
    }();
    makeFileAt(r + "/data/archive/" + longName, "the user's older file"); // too long a name for the framework's way
    makeLink("../archive/" + longName, out.getChildFile("long_link.wav"));
    // A path as long as the system takes (4,095 bytes), and one byte longer.
    std::string deep = r + "/data/deep";
    while (PATH_MAX - 1 - deep.size() - 1 > 250)
        deep += "/" + std::string(200, 'd');
    if (!std::filesystem::create_directories(deep))
        throw std::runtime_error("cannot make the deep folders");
    const std::string longest = deep + "/" + std::string(PATH_MAX - 1 - deep.size() - 1 - 4, 'p') + ".wav";
    makeFileAt(longest, "the user's older file");

    // Messages name folders by their real paths.
    const std::string real = std::filesystem::canonical(r).string();
    const auto at = [&root](const std::string& path) {
        return root.getChildFile(juce::String::fromUTF8(path.c_str()));
    };
    const auto file = [](const std::string& path) { return juce::File(juce::String::fromUTF8(path.c_str())); };
    const std::string tooMany = "The symbolic links of this path go round in a loop or on for more than 40 links: ";
    const auto notUtf8 = [&](const char* target) {
        return "The name of the file to save to is not valid UTF-8: " + r + "/" + target;
    };
    const auto tooLong = [&](const juce::File& target) {
        return "The file name or path is too long for the file system: " + target.getFullPathName().toStdString();
    };
    std::vector<LinkedSave> saves{
        {"relative link in a linked folder", at("home/Out/take_default.wav"), at("data/archive/take_default.wav"), ""},
        {"relative link in an absolutely linked folder", at("home/OutAbs/absolute_folder.wav"),
         at("data/archive/absolute_folder.wav"), ""},
        {"absolute link text through a linked folder", at("home/Out/absolute_text.wav"),
         at("data/archive/absolute_text.wav"), ""},
        {"chain of links through linked folders", at("home/Out/chain.wav"), at("data/archive/chain.wav"), ""},
        {"link to no file yet", at("home/Out/new.wav"), at("data/archive/new.wav"), ""},
        {"plain file in a linked folder", at("home/Out/plain.wav"), at("data/out/plain.wav"), ""},
        {"chain of 40 links", at("data/out/chain40_0.wav"), at("data/archive/chain40_end.wav"), ""},
        {"link into a missing folder",
         at("home/Out/lost.wav"),
         {},
         "The folder to save into does not exist: " + real + "/data/missing"},
        {"linked folder that names no folder",
         at("home/Gone/take.wav"),
         {},
         "The folder to save into does not exist: " + real + "/home/Gone"},
        {"missing folder",
         at("home/New/take.wav"),
         {},
         "The folder to save into does not exist: " + real + "/home/New"},
        {"links in a loop", at("home/Out/loop_a.wav"), {}, tooMany + r + "/home/Out/loop_a.wav"},
        {"chain of 41 links", at("data/out/chain41_0.wav"), {}, tooMany + r + "/data/out/chain41_0.wav"},
        {"link to a folder", at("home/Out/to_folder.wav"), {}, "Cannot save over a folder: " + real + "/data/archive"},
        {"link text that ends in a slash", at("home/Out/slash.wav"), {}, ""},
        {"link with an overlong slash", at("home/Out/overlong_slash.wav"), {}, notUtf8("home/Out/overlong_slash.wav")},
        {"link through overlong dots", at("home/Out/overlong_dots.wav"), {}, notUtf8("home/Out/overlong_dots.wav")},
        {"link with an overlong NUL", at("home/Out/overlong_nul.wav"), {}, notUtf8("home/Out/overlong_nul.wav")},
        {"link to a surrogate", at("home/Out/surrogate.wav"), {}, notUtf8("home/Out/surrogate.wav")},
        {"link beyond U+10FFFF", at("home/Out/beyond_unicode.wav"), {}, notUtf8("home/Out/beyond_unicode.wav")},
        {"link to a Latin-1 name", at("home/Out/latin1.wav"), {}, notUtf8("home/Out/latin1.wav")},
        {"link to a name that is not UTF-8", at("home/Out/bytes.wav"), {}, notUtf8("home/Out/bytes.wav")},
        {"link into a missing folder whose name is not UTF-8",
         at("home/Out/missing_bytes.wav"),
         {},
         notUtf8("home/Out/missing_bytes.wav")},
        {"link to a UTF-8 name", at("home/Out/utf8.wav"), at("data/archive/caf\xC3\xA9.wav"), ""},
        {"named pipe", at("home/Out/pipe.wav"), {}, "Cannot save over a named pipe: " + real + "/data/out/pipe.wav"},
        {"link to a named pipe",
         at("home/Out/to_pipe.wav"),
         {},
         "Cannot save over a named pipe: " + real + "/data/out/pipe.wav"},
        {"socket", at("home/Out/socket.wav"), {}, "Cannot save over a socket: " + real + "/data/out/socket.wav"},
        {"link to a device",
         at("home/Out/to_device.wav"),
         {},
         "Cannot save over a device: " + (device ? real + "/data/out/device.wav" : std::string("/dev/null"))},
        {"name of 255 bytes", at("home/Out/" + longName), at("data/out/" + longName), ""},
        {"link to a name of 255 bytes", at("home/Out/long_link.wav"), at("data/archive/" + longName), ""},
        {"name of 255 bytes in two-byte letters", at("home/Out/" + longLetters), at("data/out/" + longLetters), ""},
        {"name of 256 bytes", at("home/Out/n" + longName), {}, tooLong(at("home/Out/n" + longName))},
        {"path of 4,095 bytes", file(longest), file(longest), ""},
        {"path of 4,096 bytes", file(longest + "x"), {}, tooLong(file(longest + "x"))},
    };
    if (device)
        saves.push_back(
            {"device", at("home/Out/device.wav"), {}, "Cannot save over a device: " + real + "/data/out/device.wav"});
    return saves;
}

// A folder whose real path is longer than the system takes in one path
// (PATH_MAX), reached from `root` by a short path through two links:
// root/deep_link/rest is that folder. Made one name at a time from folders
// held open; removeTree takes it away again (the framework cannot).
struct DeepFolders
{
    juce::File shortPath;           // root/deep_link/rest
    std::string realPath;           // longer than PATH_MAX
    std::vector<std::string> names; // of the folders below root, in order
};

// The folder of the first `count` names below root, open with `flags`; -1
// when one of them cannot be opened.
inline int openDeep(const juce::File& root, const std::vector<std::string>& names, std::size_t count, int flags)
{
    int folder = ::open(root.getFullPathName().toRawUTF8(), flags | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < count && folder >= 0; ++i)
    {
        const int inside = ::openat(folder, names[i].c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = inside;
    }
    return folder;
}

inline DeepFolders makeDeepFolders(const juce::File& root)
{
    DeepFolders deep;
    deep.shortPath = root.getChildFile("deep_link/rest");
    deep.realPath = std::filesystem::canonical(root.getFullPathName().toStdString()).string();
    std::string firstHalf, secondHalf;
    for (std::size_t i = 0; deep.realPath.size() <= PATH_MAX + 200; ++i)
    {
        const std::string name = std::to_string(i) + std::string(240, 'f');
        const int folder = openDeep(root, deep.names, deep.names.size(), O_PATH);
        const bool made = folder >= 0 && ::mkdirat(folder, name.c_str(), 0755) == 0;
        if (folder >= 0)
            ::close(folder);
        if (!made)
            throw std::runtime_error("cannot make the deep folders");
        deep.names.push_back(name);
        deep.realPath += "/" + name;
        std::string& half = i < 9 ? firstHalf : secondHalf;
        half += (half.empty() ? "" : "/") + name;
    }
    // The second link lies in the ninth folder and names the rest from there.
    const int ninth = openDeep(root, deep.names, 9, O_PATH);
    const bool linked = ninth >= 0 && ::symlinkat(secondHalf.c_str(), ninth, "rest") == 0;
    if (ninth >= 0)
        ::close(ninth);
    if (!linked)
        throw std::runtime_error("cannot make the second deep link");
    makeLink(firstHalf, root.getChildFile("deep_link"));
    return deep;
}

// The bytes of the file `name` in the deepest folder; empty when there is none.
inline std::string readDeepFile(const juce::File& root, const DeepFolders& deep, const std::string& name)
{
    const int folder = openDeep(root, deep.names, deep.names.size(), O_PATH);
    const int fd = folder >= 0 ? ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (folder >= 0)
        ::close(folder);
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

// The names in the deepest folder (hidden ones too).
inline std::vector<std::string> deepFolderEntries(const juce::File& root, const DeepFolders& deep)
{
    const int folder = openDeep(root, deep.names, deep.names.size(), O_RDONLY);
    std::vector<std::string> entries;
    if (DIR* d = folder >= 0 ? ::fdopendir(folder) : nullptr)
    {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                entries.push_back(e->d_name);
        ::closedir(d); // closes the folder
    }
    else if (folder >= 0)
        ::close(folder);
    return entries;
}

// Removes everything in the folder open on `folder` (which it closes).
inline void removeContents(int folder)
{
    DIR* d = ::fdopendir(folder);
    if (d == nullptr)
    {
        ::close(folder);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    for (const auto& name : names)
    {
        struct stat info
        {};
        if (::fstatat(::dirfd(d), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        {
            const int inside = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inside >= 0)
                removeContents(inside);
            ::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR);
        }
        else
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

// Removes a folder and everything in it, whatever its names and paths: the
// framework's deleteRecursively takes a socket for a folder and reads some
// names as others, and leaves them.
inline void removeTree(const juce::File& folder)
{
    const std::string path = folder.getFullPathName().toStdString();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor >= 0)
        removeContents(descriptor);
    ::rmdir(path.c_str());
}

// Removes the tree when it goes.
struct RemovedTree
{
    const juce::File root;
    ~RemovedTree() { removeTree(root); }
};

// A file as snapshotTree shows it: "file", its size and a hash of its bytes.
inline std::string fileEntry(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : bytes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return "file " + std::to_string(bytes.size()) + " " + std::to_string(hash);
}

inline std::string fileEntry(const juce::File& file)
{
    return fileEntry(std::filesystem::path(file.getFullPathName().toStdString()));
}

// Every entry under root, links not followed, by its path inside root: "dir",
// "link " and the link's text, "named pipe", "socket", "device", or "file"
// with the file's size and a hash of its bytes.
inline void snapshotFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                           std::map<std::string, std::string>& entries)
{
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const auto path = entry.path();
        const auto status = fs::symlink_status(path);
        const auto name = path.lexically_relative(base).string();
        if (fs::is_symlink(status))
            entries[name] = "link " + fs::read_symlink(path).string();
        else if (fs::is_directory(status))
        {
            entries[name] = "dir";
            snapshotFolder(base, path, entries);
        }
        else if (fs::is_fifo(status))
            entries[name] = "named pipe";
        else if (fs::is_socket(status))
            entries[name] = "socket";
        else if (fs::is_character_file(status) || fs::is_block_file(status))
            entries[name] = "device";
        else
            entries[name] = fileEntry(path);
    }
}

inline std::map<std::string, std::string> snapshotTree(const juce::File& root)
{
    const std::filesystem::path base(root.getFullPathName().toStdString());
    std::map<std::string, std::string> entries;
    snapshotFolder(base, base, entries);
    return entries;
}

// The path of a file inside root, as snapshotTree names it.
inline std::string treePath(const juce::File& root, const juce::File& file)
{
    return file.getRelativePathFrom(root).toStdString();
}

} // namespace nelvaro::test
