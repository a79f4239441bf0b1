// The processing road without a window (nelvaro_quality_bench: analysis with
// the embedded network, loading the result, export) under the limits that a
// user or a system sets on a process: whatever the limit, a run either
// succeeds or ends promptly with the memory text that names the file the
// user opened (or the file being saved), never by a signal, a bare system
// text or the hidden working copy's name.
#include "support/child_process.h"
#include "support/sanitizer.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace nelvaro::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

void putLe(std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit stereo WAV at 44.1 kHz of `seconds`: two tones in a little noise.
void writeStereoWav(const juce::File& file, int seconds)
{
    file.getParentDirectory().createDirectory();
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds) * 44100u;
    std::ofstream out(file.getFullPathName().toStdString(), std::ios::binary);
    out.write("RIFF", 4);
    putLe(out, 36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    putLe(out, 16, 4);
    putLe(out, 1, 2);
    putLe(out, 2, 2);
    putLe(out, 44100, 4);
    putLe(out, 44100 * 4, 4);
    putLe(out, 4, 2);
    putLe(out, 16, 2);
    out.write("data", 4);
    putLe(out, frames * 4, 4);
    std::vector<std::int16_t> block;
    std::uint32_t noise = 1;
    for (std::uint32_t first = 0; first < frames; first += 65536)
    {
        const std::uint32_t n = std::min<std::uint32_t>(65536, frames - first);
        block.resize(2 * static_cast<std::size_t>(n));
        for (std::uint32_t i = 0; i < n; ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(first + i) / 44100.0;
            const double hiss = static_cast<double>(static_cast<std::int32_t>(noise) >> 20) / 2048.0;
            block[2 * i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * 3.14159265 * 220.0 * t) + 600.0 * hiss);
            block[2 * i + 1] = static_cast<std::int16_t>(8000.0 * std::sin(2 * 3.14159265 * 330.0 * t) + 600.0 * hiss);
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
}

std::vector<std::string> linesOf(const juce::File& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file.getFullPathName().toStdString());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct BenchRun
{
    bool ended = false;
    int exitCode = -1;
    int signal = 0;
    std::vector<std::string> errorLines; // standard error
    std::vector<std::string> outputLines;
};

// Runs the bench on the folder's "*_mix.wav" files with the embedded network
// under `limits` (prlimit options), waiting at most `timeout`.
BenchRun runBench(const TempFolder& tmp, const std::string& inputs, const std::vector<std::string>& limits,
                  std::chrono::seconds timeout = 240s)
{
    std::vector<std::string> args{"prlimit"};
    args.insert(args.end(), limits.begin(), limits.end());
    args.insert(args.end(), {NELVARO_QUALITY_BENCH_PATH, tmp.path(inputs), tmp.path("out"), "network"});
    const juce::File output = tmp.file("bench.out"), error = tmp.file("bench.err");
    ChildProcess bench(args, {}, output, error);
    BenchRun run;
    if (!bench.started())
        return run;
    run.ended = bench.waitForExit(timeout);
    if (!run.ended)
        bench.terminate(1s);
    run.exitCode = bench.exitCode();
    run.signal = bench.terminatingSignal();
    run.errorLines = linesOf(error);
    run.outputLines = linesOf(output);
    return run;
}

std::string quoteForRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// What a run may end with: success (its line on standard output, no error),
// or exit code 1 with one of the memory texts as the last line of standard
// error, after the name of the input file.
void expectSuccessOrMemoryText(const BenchRun& run, const std::string& name, const std::string& input,
                               const std::string& output)
{
    ASSERT_TRUE(run.ended) << "the run does not end";
    ASSERT_EQ(run.signal, 0) << "the run ended by signal " << run.signal;
    // (The diagnostics before the error may name a failed allocation: "Failed
    // to create embedded controller: std::bad_alloc".)
    for (const auto& line : run.errorLines)
        EXPECT_EQ(line.find("working_copies"), std::string::npos) << line;
    if (run.exitCode == 0)
    {
        ASSERT_EQ(run.outputLines.size(), 1u);
        EXPECT_EQ(run.outputLines[0].rfind(name.substr(0, name.size() - 4) + " network ", 0), 0u) << run.outputLines[0];
        return;
    }
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_FALSE(run.errorLines.empty());
    const std::regex memoryText(quoteForRegex(name + ": ")
                                + "(Not enough memory to open the audio file( \\(needs [0-9,]+ MB, [0-9,]+ MB "
                                  "available\\))?: "
                                + quoteForRegex(input) + "|Not enough memory to save the file: " + quoteForRegex(output)
                                + ")");
    EXPECT_TRUE(std::regex_match(run.errorLines.back(), memoryText)) << run.errorLines.back();
}

} // namespace

// No thread can start (a stack limit larger than the address space): the
// analysis thread itself cannot run. The run says so at once, as memory,
// instead of waiting ten minutes for a result that cannot come.
TEST(QualityBench, AnAnalysisThreadThatCannotStartEndsTheRunAtOnceWithTheMemoryText)
{
    if (NELVARO_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizer's own threads need their stacks";
    TempFolder tmp;
    writeStereoWav(tmp.file("in/short_mix.wav"), 1);
    const BenchRun run = runBench(tmp, "in", {"--stack=17592186044416"}, 60s);
    ASSERT_TRUE(run.ended) << "the run waits for a thread that never started";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_FALSE(run.errorLines.empty());
    EXPECT_EQ(run.errorLines.back(),
              "short_mix.wav: Not enough memory to open the audio file: " + tmp.path("in/short_mix.wav"));
}

// The address space limited as `prlimit --as` or `ulimit -v` limits it, from
// 80 MiB (where a thread of the loudness pass could not start) up to room for
// all: a second of stereo at every 40 MiB, ten minutes of stereo around the
// limits where the audio's 202 MB of floats no longer fit once the network
// has run (450,000 KiB gave the working copy's name, or a crash in the
// network's first run).
TEST(QualityBench, UnderAnAddressSpaceLimitTheRoadSucceedsOrNamesTheOpenedFile)
{
    if (NELVARO_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizer reserves more address space than any of these limits";
    TempFolder tmp;
    writeStereoWav(tmp.file("short/short_mix.wav"), 1);
    writeStereoWav(tmp.file("long/long_mix.wav"), 600);

    for (std::uint64_t mib = 80; mib <= 600; mib += 40)
    {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const BenchRun run = runBench(tmp, "short", {"--as=" + std::to_string(mib * MiB)});
        expectSuccessOrMemoryText(run, "short_mix.wav", tmp.path("short/short_mix.wav"),
                                  tmp.path("out/short_network.wav"));
    }
    for (std::uint64_t kib : {350000, 450000, 550000, 2000000})
    {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        const BenchRun run = runBench(tmp, "long", {"--as=" + std::to_string(kib * 1024)});
        expectSuccessOrMemoryText(run, "long_mix.wav", tmp.path("long/long_mix.wav"), tmp.path("out/long_network.wav"));
        if (kib == 2000000)
            EXPECT_EQ(run.exitCode, 0) << "2 GB is room for ten minutes of stereo";
    }
}
