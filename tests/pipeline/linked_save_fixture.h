#pragma once

// Saves through symbolic links: a tree of real folders, linked folders and
// chains of relative and absolute links, with the file each save must write
// (as the system resolves the links) or the reason it must fail; and a
// snapshot of the tree that shows whatever else a save changed.

#include <juce_core/juce_core.h>

#include <unistd.h>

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
    // Links that name a folder, or a name that is not UTF-8.
    makeLink("../archive", out.getChildFile("to_folder.wav"));
    makeLink("../archive/slash.wav/", out.getChildFile("slash.wav"));
    makeLink("../archive/\xff\xfe.wav", out.getChildFile("bytes.wav"));
    // Chains of as many links as the system follows in one path, and one more.
    for (const int count : {40, 41})
    {
        const std::string prefix = "chain" + std::to_string(count) + "_";
        for (int i = 0; i < count - 1; ++i)
            makeLink(prefix + std::to_string(i + 1) + ".wav", out.getChildFile(prefix + std::to_string(i) + ".wav"));
        makeLink("../archive/" + prefix + "end.wav", out.getChildFile(prefix + std::to_string(count - 1) + ".wav"));
    }

    // Messages name folders by their real paths.
    const std::string real = std::filesystem::canonical(r).string();
    const auto at = [&root](const char* path) { return root.getChildFile(path); };
    const std::string tooMany = "The symbolic links of this path go round in a loop or on for more than 40 links: ";
    return {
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
        {"link to a folder", at("home/Out/to_folder.wav"), {}, ""},
        {"link text that ends in a slash", at("home/Out/slash.wav"), {}, ""},
        {"link to a name that is not UTF-8", at("home/Out/bytes.wav"), {}, ""},
    };
}

// Every entry under root, links not followed, by its path inside root: "dir",
// "link " and the link's text, or "file" and the file's size.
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
        else
            entries[name] = "file " + std::to_string(fs::file_size(path));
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
