// Tests of RealtimeNelvaro::exportToFile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/spectral_engine.h"
#include "pipeline/files/replacing_file.h"
#include "pipeline/playback/realtime_source.h"
#include "realtime_fixtures.h"
#include "support/allocation_failure.h"
#include "support/permission_checks.h"
#include "tests/pipeline/files/linked_save_fixture.h"

namespace nelvaro {
namespace {

using test::activeSet;
using test::fixtureSample;
using test::play;
using test::readWav;
using test::TempFolder;
using test::transparentSet;
using test::writeFixture;

constexpr int rate = 44100;
// One step of 16 bits, plus the engine's rounding.
constexpr float wavTolerance = 1.0f / 32768.0f + 1.0e-5f;

// Files in a folder other than the given ones (leftover temporaries).
int countOtherFiles(const juce::File& folder, const juce::StringArray& expected)
{
    int count = 0;
    // Hidden files count too: the export's temporary file is one.
    for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFilesAndDirectories))
        if (!expected.contains(entry.getFile().getFileName()))
            ++count;
    return count;
}

class RealtimeExportTest : public ::testing::Test
{
protected:
    TempFolder scratch;

    ProcessResult fixture(int channels, int frames, ParameterTimeline timeline = {{0, transparentSet()}})
    {
        return writeFixture(scratch.file("working.wav"), channels, frames, rate, std::move(timeline));
    }
};

TEST_F(RealtimeExportTest, UnloadedSourceCreatesNothing)
{
    RealtimeNelvaro source;
    int calls = 0;
    const juce::File target = scratch.file("out.wav");
    EXPECT_FALSE(source.exportToFile(target, 0.0f, [&](float) { ++calls; }));
    EXPECT_FALSE(target.exists());
    EXPECT_EQ(calls, 0);
}

TEST_F(RealtimeExportTest, ZeroFrameFileGivesEmptyWavWithoutProgress)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 0));
    int calls = 0;
    const juce::File target = scratch.file("out.wav");
    EXPECT_TRUE(source.exportToFile(target, 0.0f, [&](float) { ++calls; }));
    const auto wav = readWav(target);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.frames, 0);
    EXPECT_EQ(target.getSize(), 104);
    EXPECT_EQ(calls, 0);
}

TEST_F(RealtimeExportTest, HundredThousandFramesInTwoChunksWithProgressToOne)
{
    const int frames = 100000;
    RealtimeNelvaro source;
    source.loadResult(fixture(2, frames));
    const juce::File target = scratch.file("out.wav");

    std::vector<float> progress;
    juce::int64 bytesAfterFirstChunk = -1;
    bool targetVisibleDuringExport = false;
    source.exportToFile(target, 0.0f, [&](float fraction) {
        progress.push_back(fraction);
        targetVisibleDuringExport = targetVisibleDuringExport || target.exists();
        if (progress.size() == 65536 / 256)
        {
            // The first chunk of 65,536 frames has just been handed to the
            // writer of the hidden temporary file.
            for (const auto& entry : juce::RangedDirectoryIterator(scratch.dir, false, ".out_temp*.wav"))
                bytesAfterFirstChunk = entry.getFile().getSize();
        }
    });

    ASSERT_EQ(progress.size(), static_cast<std::size_t>((frames + 255) / 256));
    EXPECT_EQ(progress.back(), 1.0f);
    for (std::size_t i = 1; i < progress.size(); ++i)
        ASSERT_GT(progress[i], progress[i - 1]);
    EXPECT_FLOAT_EQ(progress.front(), 256.0f / frames);
    EXPECT_FALSE(targetVisibleDuringExport);
    // 65,536 stereo 16-bit frames are 262,144 bytes; at most one write
    // buffer of 16,384 bytes may still wait in memory.
    EXPECT_GE(bytesAfterFirstChunk, 262144 - 16384);
    EXPECT_LE(bytesAfterFirstChunk, 104 + 262144);

    const auto wav = readWav(target);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, rate);
    EXPECT_EQ(wav.frames, frames);
    EXPECT_EQ(target.getSize(), 104 + frames * 4);
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "out.wav"}), 0);

    // Frame n carries input frame n - 768, on both sides of the chunk border.
    for (int c = 0; c < 2; ++c)
        for (int n = 768; n < frames; n += 3)
            ASSERT_NEAR(wav.audio.getSample(c, n), fixtureSample(c, n - 768), wavTolerance) << "frame " << n;
}

// Feeds a reference engine the way the export must and returns its output.
std::vector<float> referenceEngineOutput(const ProcessResult& result, int channel, float strength, int samples)
{
    SpectralProcessor engine(result.sampleRate, 3);
    for (const auto& entry : result.timeline)
    {
        ParameterSet set = entry.second;
        set.threshold_db += strength;
        engine.add_parameters(entry.first, set);
    }
    std::vector<float> out;
    Eigen::VectorXf hop(256);
    Eigen::VectorXf hopOut(256);
    for (int start = 0; static_cast<int>(out.size()) < samples; start += 256)
    {
        for (int i = 0; i < 256; ++i)
            hop[i] = start + i < result.numSamples ? fixtureSample(channel, start + i) : 0.0f;
        engine.process_streaming(hop, hopOut);
        out.insert(out.end(), hopOut.data(), hopOut.data() + 256);
    }
    return out;
}

TEST_F(RealtimeExportTest, ShortFilesArePrimedWithOneHopPerStarted256Frames)
{
    // File frame n is engine output sample n + 256 * priming hops, where the
    // priming hops are min(3, ceil(frames / 256)).
    struct Case
    {
        int frames;
        int primingHops;
    };
    for (const Case& c : {Case{300, 2}, Case{200, 1}, Case{512, 2}, Case{513, 3}, Case{2000, 3}, Case{5000, 3}})
    {
        SCOPED_TRACE(c.frames);
        RealtimeNelvaro source;
        const ProcessResult result = fixture(1, c.frames, {{0, activeSet()}});
        source.loadResult(result);
        const juce::File target = scratch.file("short.wav");
        source.exportToFile(target, 0.0f, {});
        const auto wav = readWav(target);
        ASSERT_EQ(wav.frames, c.frames);

        const int offset = 256 * c.primingHops;
        const auto expected = referenceEngineOutput(result, 0, 0.0f, offset + c.frames);
        float peak = 0.0f;
        for (int n = 0; n < c.frames; ++n)
        {
            ASSERT_NEAR(wav.audio.getSample(0, n), expected[static_cast<std::size_t>(offset + n)], wavTolerance)
                << "frame " << n;
            peak = std::max(peak, std::abs(expected[static_cast<std::size_t>(offset + n)]));
        }
        // Input frame 0 reaches the file at frame 1,536 - 256 * priming hops;
        // before that the file holds only the engines' start-up transient.
        if (c.frames > 1536)
            EXPECT_GT(peak, 1.0e-2f) << "the comparison must see more than silence";
    }
}

TEST_F(RealtimeExportTest, StrengthOffsetMatchesPlaybackAt768FramesLater)
{
    // Export frame n is the processed playback's sample at position n + 768,
    // whether the offset is added to the schedule once (export) or around
    // every hop (playback).
    const int frames = 20000;
    const float strength = 9.0f;
    ParameterSet later = activeSet(8.0f);
    const ProcessResult result = fixture(2, frames, {{0, activeSet()}, {10000, later}});

    RealtimeNelvaro source;
    source.loadResult(result);
    const juce::File target = scratch.file("strong.wav");
    source.exportToFile(target, strength, {});
    const auto wav = readWav(target);
    ASSERT_EQ(wav.frames, frames);

    RealtimeNelvaro player;
    player.loadResult(result);
    player.setStrengthDb(strength);
    player.setNextReadPosition(0);
    const auto heard = play(player, 2, frames, 512);

    RealtimeNelvaro neutral;
    neutral.loadResult(result);
    const juce::File plain = scratch.file("plain.wav");
    neutral.exportToFile(plain, 0.0f, {});
    const auto unshifted = readWav(plain);

    float strengthEffect = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n + 768 < frames; ++n)
        {
            ASSERT_NEAR(wav.audio.getSample(c, n), heard.getSample(c, n + 768), wavTolerance) << "frame " << n;
            strengthEffect = std::max(strengthEffect,
                                      std::abs(wav.audio.getSample(c, n) - unshifted.audio.getSample(c, n)));
        }
    EXPECT_GT(strengthEffect, 1.0e-3f);
    // The source's own schedule is untouched by the export.
    for (const auto& channel : source.getChannelProcessors())
        EXPECT_EQ(channel.processor.parameters.begin()->second.threshold_db, 0.0f);
}

TEST_F(RealtimeExportTest, CancelDuringFirstChunkLeavesNoFileAndKeepsAnExistingOne)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 100000));
    const juce::File target = scratch.file("out.wav");
    ASSERT_TRUE(target.replaceWithText("previous export"));

    std::vector<float> progress;
    EXPECT_FALSE(source.exportToFile(target, 0.0f, [&](float fraction) {
        progress.push_back(fraction);
        if (progress.size() == 40)
            source.cancelExport();
    }));

    EXPECT_EQ(progress.size(), 40u);
    EXPECT_LT(progress.back(), 1.0f);
    EXPECT_EQ(target.loadFileAsString(), "previous export");
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "out.wav"}), 0);

    // The next export clears the cancel request and completes.
    EXPECT_TRUE(source.exportToFile(target, 0.0f, {}));
    EXPECT_EQ(readWav(target).frames, 100000);
}

TEST_F(RealtimeExportTest, CancelAfterTheFirstChunkLeavesNoPartialFile)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 100000));
    const juce::File target = scratch.file("out.wav");
    int calls = 0;
    EXPECT_FALSE(source.exportToFile(target, 0.0f, [&](float) {
        if (++calls == 300)
            source.cancelExport();
    }));
    EXPECT_EQ(calls, 300);
    EXPECT_FALSE(target.exists());
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav"}), 0);
}

// A save makes no folder: a target in a folder that does not exist fails
// and says which folder is missing.
TEST_F(RealtimeExportTest, MakesNoFolderAndReplacesAnExistingFileExactly)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File missing = scratch.file("new folder");
    try
    {
        source.exportToFile(missing.getChildFile("out.wav"), 0.0f, {});
        FAIL() << "exportToFile did not throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()), "The folder to save into does not exist: "
                                                 + std::filesystem::canonical(scratch.path()).string() + "/new folder");
    }
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav"}), 0);

    const juce::File target = scratch.file("out.wav");
    source.exportToFile(target, 0.0f, {});
    EXPECT_EQ(target.getSize(), 104 + 3000 * 2);

    juce::MemoryBlock big(50000, true);
    ASSERT_TRUE(target.replaceWithData(big.getData(), big.getSize()));
    source.exportToFile(target, 0.0f, {});
    EXPECT_EQ(target.getSize(), 104 + 3000 * 2);
    EXPECT_EQ(readWav(target).frames, 3000);
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "out.wav"}), 0);
}

TEST_F(RealtimeExportTest, TargetThatCannotBeOpenedReportsTheError)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 5000));
    // A plain file where the target's folder should be.
    const juce::File blocker = scratch.file("blocker");
    ASSERT_TRUE(blocker.replaceWithText("x"));
    const juce::File target = blocker.getChildFile("out.wav");
    int calls = 0;
    try
    {
        source.exportToFile(target, 0.0f, [&](float) { ++calls; });
        FAIL() << "exportToFile did not throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to open WAV file for writing: " + target.getFullPathName().toStdString());
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "blocker"}), 0);

    // A folder as the target is refused with its name, no target at all the
    // way a target that cannot be opened is.
    for (const juce::File& bad : {scratch.dir, juce::File()})
    {
        try
        {
            source.exportToFile(bad, 0.0f, {});
            FAIL() << "exportToFile did not throw";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(std::string(error.what()),
                      bad == juce::File()
                          ? "Failed to open WAV file for writing: "
                          : "Cannot save over a folder: " + std::filesystem::canonical(scratch.path()).string());
        }
    }
    EXPECT_TRUE(scratch.dir.isDirectory());

    // The source still exports to a good target afterwards.
    const juce::File good = scratch.file("good.wav");
    source.exportToFile(good, 0.0f, {});
    EXPECT_EQ(readWav(good).frames, 5000);
}

// The permission bits of a file (or of what a link names).
unsigned int permissionsOf(const juce::File& file)
{
    struct stat info
    {};
    return ::stat(file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 0777u) : 01000u;
}

unsigned int newFilePermissions()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644u & ~mask;
}

// A target that is a symbolic link names the file to replace: that file gets
// the export and the link stays. The replaced file keeps its permission bits.
TEST_F(RealtimeExportTest, ReplacesTheFileALinkNamesAndKeepsItsPermissions)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File links = scratch.file("links"), real = scratch.file("real");
    ASSERT_TRUE(links.createDirectory());
    ASSERT_TRUE(real.createDirectory());

    struct Case
    {
        const char* name;
        const char* target;                // in links/
        std::vector<std::string> linkText; // the links from target on, each named after the one before + "+"
        const char* destination;           // in real/, or the target itself when empty
        int permissions;                   // of an existing destination; -1: none exists
        unsigned int expected;
    };
    const Case cases[] = {
        {"relative link", "a.wav", {"../real/a.wav"}, "a.wav", 0640, 0640},
        {"chain of links", "b.wav", {"b.wav+", "../real/b.wav"}, "b.wav", 0600, 0600},
        {"link to no file yet", "c.wav", {"../real/c.wav"}, "c.wav", -1, newFilePermissions()},
        {"private file", "d.wav", {}, "", 0600, 0600},
        {"read-only file", "e.wav", {}, "", 0444, 0444},
        {"new file", "f.wav", {}, "", -1, newFilePermissions()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::File target = links.getChildFile(c.target);
        const juce::File destination = *c.destination != 0 ? real.getChildFile(c.destination) : target;
        juce::File link = target;
        for (const auto& text : c.linkText)
        {
            // "b.wav+" names a second link beside the first.
            ASSERT_EQ(::symlink(text.c_str(), link.getFullPathName().toRawUTF8()), 0);
            link = link.getParentDirectory().getChildFile(juce::String(text));
        }
        if (c.permissions >= 0)
        {
            ASSERT_TRUE(destination.replaceWithText("the user's older file"));
            ASSERT_EQ(::chmod(destination.getFullPathName().toRawUTF8(), static_cast<mode_t>(c.permissions)), 0);
        }

        ASSERT_TRUE(source.exportToFile(target, 0.0f, {}));

        if (!destination.existsAsFile())
        {
            ADD_FAILURE() << "nothing at " << destination.getFullPathName();
            continue;
        }
        EXPECT_EQ(readWav(destination).frames, 3000);
        EXPECT_EQ(permissionsOf(destination), c.expected);
        if (!c.linkText.empty())
        {
            EXPECT_TRUE(target.isSymbolicLink());
            EXPECT_EQ(target.getNativeLinkedTarget().toStdString(), c.linkText.front());
        }
    }
    // No temporary file stays in either folder.
    EXPECT_EQ(countOtherFiles(links, {"a.wav", "b.wav", "b.wav+", "c.wav", "d.wav", "e.wav", "f.wav"}), 0);
    EXPECT_EQ(countOtherFiles(real, {"a.wav", "b.wav", "c.wav"}), 0);
}

// A save through links writes the file the system opens for the path: each
// link's text is taken from the real folder where the link lies, byte for
// byte. Links stay links, no folder appears, names and paths as long as the
// system takes save; a link into a missing folder, links that go round, a
// link whose text is no UTF-8, a named pipe, a device or a socket in the
// file's place, or a name or path longer than the system takes fail with the
// reason, leaving everything as it was, byte for byte, and no temporary file.
TEST_F(RealtimeExportTest, ThroughLinksWritesTheFileTheSystemNamesOrSaysWhyNot)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File root = scratch.file("tree");
    ASSERT_TRUE(root.createDirectory());
    const test::RemovedTree removed{root};
    const auto saves = test::makeLinkedSaves(root);

    for (const auto& save : saves)
    {
        SCOPED_TRACE(save.name);
        auto expected = test::snapshotTree(root);
        std::string problem;
        try
        {
            EXPECT_TRUE(source.exportToFile(save.target, 0.0f, {}));
        }
        catch (const std::runtime_error& error)
        {
            problem = error.what();
        }
        const bool ownFailure = save.destination == juce::File() && save.problem.empty();
        EXPECT_EQ(problem, ownFailure
                               ? "Failed to open WAV file for writing: " + save.target.getFullPathName().toStdString()
                               : save.problem);

        if (save.destination != juce::File())
        {
            if (save.destination.existsAsFile())
            {
                EXPECT_EQ(readWav(save.destination).frames, 3000);
                EXPECT_EQ(save.destination.getSize(), 104 + 3000 * 2);
            }
            else
                ADD_FAILURE() << "nothing at " << save.destination.getFullPathName();
            expected[test::treePath(root, save.destination)] = test::fileEntry(save.destination);
        }
        EXPECT_EQ(test::snapshotTree(root), expected);
    }
}

// What takes the target's place while the export runs decides its end: a
// named pipe, a socket, a folder or a link made there stays as it is and the
// export says why it did not replace it; a file that went is written anew.
// Nothing opens the pipe (an open for writing would wait for a reader), and
// no temporary file stays.
TEST_F(RealtimeExportTest, WhatTakesTheTargetsPlaceDuringTheExportDecidesItsEnd)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File elsewhere = scratch.file("elsewhere.wav");
    ASSERT_TRUE(elsewhere.replaceWithText("another file of the user's"));

    struct Case
    {
        const char* name;
        std::function<bool(const std::string&)> make; // in the target's place, once it is removed
        std::string problem;                          // before the path; empty: the export is written
    };
    const Case cases[] = {
        {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
         "Cannot save over a named pipe: "},
        {"socket",
         [](const std::string& p) {
             test::makeSocket(p);
             return true;
         },
         "Cannot save over a socket: "},
        {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, "Cannot save over a folder: "},
        {"link", [&](const std::string& p) { return ::symlink("elsewhere.wav", p.c_str()) == 0; },
         "Cannot save over a symbolic link: "},
        {"nothing", [](const std::string&) { return true; }, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::File target = scratch.file("out.wav");
        const std::string path = target.getFullPathName().toStdString();
        ASSERT_TRUE(target.replaceWithText("the user's older file"));
        bool made = false;
        std::string problem;
        try
        {
            EXPECT_TRUE(source.exportToFile(target, 0.0f, [&](float) {
                if (!made)
                    made = ::unlink(path.c_str()) == 0 && c.make(path);
            }));
        }
        catch (const std::runtime_error& error)
        {
            problem = error.what();
        }
        ASSERT_TRUE(made);
        if (c.problem.empty())
        {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(readWav(target).frames, 3000);
            ASSERT_TRUE(target.deleteFile());
        }
        else
        {
            EXPECT_EQ(problem, c.problem + path);
            struct stat info
            {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_FALSE(S_ISREG(info.st_mode));
            EXPECT_TRUE(::unlink(path.c_str()) == 0 || ::rmdir(path.c_str()) == 0);
        }
        EXPECT_EQ(elsewhere.loadFileAsString(), "another file of the user's");
        EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "elsewhere.wav"}), 0);
    }
}

// A short path through links may lead to a folder whose real path is longer
// than the system takes in one path: the system opens the file there, and so
// does the export, writing it new and then replacing it.
TEST_F(RealtimeExportTest, ThroughLinksIntoAFolderBeyondTheLongestPath)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File root = scratch.file("deep");
    ASSERT_TRUE(root.createDirectory());
    const test::RemovedTree removed{root};
    const test::DeepFolders deep = test::makeDeepFolders(root);
    ASSERT_GT(deep.realPath.size(), static_cast<std::size_t>(PATH_MAX));

    const juce::File target = deep.shortPath.getChildFile("take.wav");
    EXPECT_EQ(findSaveDestination(target).file.getFullPathName().toStdString(), deep.realPath + "/take.wav");
    for (const char* round : {"new file", "replaced file"})
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(source.exportToFile(target, 0.0f, {}));
        EXPECT_EQ(test::readDeepFile(root, deep, "take.wav").size(), 104u + 3000u * 2u);
        EXPECT_EQ(test::deepFolderEntries(root, deep), std::vector<std::string>{"take.wav"});
    }
}

// A folder that takes no new file (here one that may not be written, with a
// file in it that may) cannot hold the export's temporary file: the error
// says so, and the file stays as it was.
TEST_F(RealtimeExportTest, AFolderThatRefusesNewFilesIsNamedInTheError)
{
    RealtimeNelvaro source;
    source.loadResult(fixture(1, 3000));
    const juce::File locked = scratch.file("locked");
    ASSERT_TRUE(locked.createDirectory());
    const juce::File kept = locked.getChildFile("take.wav");
    ASSERT_TRUE(kept.replaceWithText("the user's file"));
    const juce::File link = scratch.file("link.wav");
    ASSERT_TRUE(kept.createSymbolicLink(link, false));
    ASSERT_EQ(::chmod(locked.getFullPathName().toRawUTF8(), 0555), 0);

    for (const juce::File& target : {kept, link})
    {
        SCOPED_TRACE(target.getFullPathName());
        std::string message = "(no exception)";
        {
            const test::ScopedPermissionChecks permissions;
            ASSERT_TRUE(permissions.active());
            try
            {
                source.exportToFile(target, 0.0f, {});
            }
            catch (const std::runtime_error& error)
            {
                message = error.what();
            }
        }
        EXPECT_EQ(message, "Saving is not allowed in this folder: " + locked.getFullPathName().toStdString());
        EXPECT_EQ(kept.loadFileAsString(), "the user's file");
    }
    ::chmod(locked.getFullPathName().toRawUTF8(), 0755);
    EXPECT_EQ(countOtherFiles(locked, {"take.wav"}), 0);
}

// A rendering thread that cannot allocate its hop buffers must not end the
// process: the export fails with std::bad_alloc and leaves no file.
TEST_F(RealtimeExportTest, ARenderingThreadWithoutMemoryFailsTheExport)
{
    if (!test::ScopedAllocationFailure::active())
        GTEST_SKIP() << "the sanitizer owns the allocator";
    RealtimeNelvaro source;
    source.loadResult(fixture(3, 100000));
    const juce::File target = scratch.file("out.wav");
    ASSERT_TRUE(target.replaceWithText("the user's file"));
    bool threw = false;
    {
        // The hop buffers: 256 floats.
        const test::ScopedAllocationFailure failure(256 * sizeof(float));
        try
        {
            source.exportToFile(target, 0.0f, {});
        }
        catch (const std::bad_alloc&)
        {
            threw = true;
        }
        EXPECT_GT(failure.failures(), 0);
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(target.loadFileAsString(), "the user's file");
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav", "out.wav"}), 0);

    // The next export works.
    ASSERT_TRUE(source.exportToFile(target, 0.0f, {}));
    EXPECT_EQ(readWav(target).frames, 100000);
}

TEST_F(RealtimeExportTest, FullDiskIsReportedAndLeavesNoFile)
{
    // A file size limit stands in for a full disk: writes beyond it fail.
    RealtimeNelvaro source;
    source.loadResult(fixture(2, 100000));
    const juce::File target = scratch.file("out.wav");

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 100000; // bytes; the file needs 400,104
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::string message;
    try
    {
        source.exportToFile(target, 0.0f, {});
    }
    catch (const std::runtime_error& error)
    {
        message = error.what();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(message, "Failed to write WAV file: " + target.getFullPathName().toStdString());
    EXPECT_FALSE(target.exists());
    EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav"}), 0);
}

} // namespace
} // namespace nelvaro

namespace nelvaro {
namespace {

// The export renders its channels on threads of their own. Its file must be
// byte for byte the one a single thread makes: fresh engines with the
// strength in every threshold, three priming hops, then one hop after the
// other into 65,536-frame chunks.
TEST_F(RealtimeExportTest, ChannelThreadsWriteTheFileOneThreadWrites)
{
    const struct
    {
        int channels;
        int frames;
    } cases[] = {{3, 65536 * 2 + 300}, {2, 65536}, {1, 1000}, {5, 700}};
    for (const auto& c : cases)
    {
        ParameterTimeline timeline{{0, activeSet(12.0f)}, {30000, activeSet(18.0f)}, {90000, activeSet(10.0f)}};
        const ProcessResult result = fixture(c.channels, c.frames, timeline);
        RealtimeNelvaro source;
        source.loadResult(result);
        const juce::File target = scratch.file("threads.wav");
        std::vector<float> progress;
        source.exportToFile(target, 2.5f, [&](float f) { progress.push_back(f); });

        std::vector<SpectralProcessor> engines;
        for (int k = 0; k < c.channels; ++k)
        {
            engines.emplace_back(rate, 3);
            for (const auto& entry : timeline)
            {
                ParameterSet shifted = entry.second;
                shifted.threshold_db += 2.5f;
                engines.back().add_parameters(entry.first, shifted);
            }
        }
        const juce::File expectedFile = scratch.file("one_thread.wav");
        std::vector<float> expectedProgress;
        {
            WavFileWriter writer(expectedFile.getFullPathName().toStdString(), c.channels, rate);
            SpectralProcessor::Vector in(256), out(256);
            auto hop = [&](int k, int from) {
                for (int i = 0; i < 256; ++i)
                    in[i] = from + i < c.frames ? fixtureSample(k, from + i) : 0.0f;
                engines[static_cast<std::size_t>(k)].process_streaming(in, out);
            };
            for (int h = 0; h < 3 && 256 * h < c.frames; ++h)
                for (int k = 0; k < c.channels; ++k)
                    hop(k, 256 * h);
            std::vector<float> interleaved;
            for (int written = 0; written < c.frames;)
            {
                const int keep = std::min(256, c.frames - written);
                for (int k = 0; k < c.channels; ++k)
                {
                    hop(k, written + 768);
                    for (int f = 0; f < keep; ++f)
                    {
                        const std::size_t at = static_cast<std::size_t>(written + f) * c.channels + k;
                        interleaved.resize(std::max(interleaved.size(), at + 1));
                        interleaved[at] = out[f];
                    }
                }
                written += keep;
                expectedProgress.push_back(static_cast<float>(written) / static_cast<float>(c.frames));
            }
            writer.writeInterleaved(interleaved.data(), c.frames);
        }
        juce::MemoryBlock got, expected;
        ASSERT_TRUE(target.loadFileAsData(got));
        ASSERT_TRUE(expectedFile.loadFileAsData(expected));
        EXPECT_TRUE(got == expected) << c.channels << " channels, " << c.frames << " frames";
        EXPECT_EQ(progress, expectedProgress) << c.channels << " channels, " << c.frames << " frames";
    }
}

// A Cancel from another thread ends the export whatever its channel threads
// are doing. Three channels on two processors make the threads uneven: the
// thread with one channel runs two chunks ahead and waits for the writer,
// while the other is still inside a chunk when the Cancel lands.
TEST_F(RealtimeExportTest, CancelFromAnotherThreadEndsAnUnevenlySplitExport)
{
    const int chunk = 65536;
    auto source = std::make_shared<RealtimeNelvaro>();
    source->loadResult(fixture(3, 24 * chunk));
    const juce::File target = scratch.file("out.wav");

    for (int trial = 0; trial < 12; ++trial)
    {
        SCOPED_TRACE(trial);
        auto progress = std::make_shared<std::atomic<float>>(0.0f);
        auto done = std::make_shared<std::promise<bool>>();
        auto finished = done->get_future();

        std::thread exporter([source, progress, done, target] {
            // The export's threads take the processors of the thread that starts them.
            cpu_set_t set;
            CPU_ZERO(&set);
            if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 2)
            {
                cpu_set_t two;
                CPU_ZERO(&two);
                for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
                    if (CPU_ISSET(cpu, &set))
                    {
                        CPU_SET(cpu, &two);
                        ++kept;
                    }
                sched_setaffinity(0, sizeof two, &two);
            }
            try
            {
                done->set_value(source->exportToFile(target, 0.0f, [progress](float f) { progress->store(f); }));
            }
            catch (...)
            {
                done->set_exception(std::current_exception());
            }
        });

        // A few chunks in, then at a different moment of a chunk every time.
        while (progress->load() < 3.0f / 24.0f
               && finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * trial));
        source->cancelExport();

        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        {
            // The export hangs: its threads and everything they use are left behind.
            exporter.detach();
            FAIL() << "the export did not end after the cancel";
        }
        exporter.join();
        EXPECT_FALSE(finished.get());
        EXPECT_EQ(countOtherFiles(scratch.dir, {"working.wav"}), 0);
    }
}

// The longest working copy the decoder accepts has 2^31 - 1 frames. Files
// within a chunk or a hop of that length are rendered from their first hop
// like any other. Their audio is a reservation of address space: only the
// pages read are ever mapped, and the export is cancelled at its first
// progress value.
TEST_F(RealtimeExportTest, FilesNearTheLongestWorkingCopyAreRendered)
{
    for (const int frames : {std::numeric_limits<int>::max() - 65000, std::numeric_limits<int>::max() - 100})
    {
        SCOPED_TRACE(frames);
        const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            GTEST_SKIP() << "no room for 8 GiB of address space";
        struct Unmap
        {
            void* memory;
            std::size_t bytes;
            ~Unmap() { munmap(memory, bytes); }
        } unmap{memory, bytes};
        float* samples = static_cast<float*>(memory);
        for (int n = 0; n < 4 * 65536; ++n) // more than the hops rendered before the cancel is seen
            samples[n] = fixtureSample(0, n);
        float* const channels[] = {samples};
        const juce::AudioBuffer<float> audio(channels, 1, frames);
        const ParameterTimeline timeline{{0, activeSet(12.0f)}};

        std::atomic<bool> cancelled{false};
        std::vector<float> progress;
        const bool written = renderExport(
            {audio, 1, rate, frames, timeline}, scratch.file("long.wav"), 0.0f,
            [&](float f) {
                progress.push_back(f);
                cancelled = true;
            },
            cancelled);
        EXPECT_FALSE(written);
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0], 256.0f / static_cast<float>(frames));
        EXPECT_EQ(countOtherFiles(scratch.dir, {}), 0);
    }
}

} // namespace
} // namespace nelvaro
