// The whole road (the analysis thread, then loading its result) over hostile
// files: how long a stop takes at any moment of it, and how much memory it
// takes. One benchmark per file in the folder that NELVARO_HOSTILE_DIR names
// (tools/hostile_files/make_hostile_files.py writes the set):
//   longest_stop_ms  the longest wait for the processor's destructor (a stop
//                    request and the end of the thread), over stops from
//                    0 ms to 30 s into the run (those before it ends; closely
//                    spaced in its first 300 ms, while the network's
//                    controllers are made);
//                    longest_stop_at_ms and longest_stop_percent say when
//                    that stop came and how far the run had reported;
//   road_s           the run to its result or error, and loading the result;
//   peak_rss_mb      the process's peak resident size afterwards: run one
//                    file per process to read it for that file, e.g.
//                    --benchmark_filter='Hostile/flac_dc_8ch_2g.flac/'.
// The label is the outcome: the frames loaded, or the error text.
#include "pipeline/processor.h"
#include "pipeline/realtime_source.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome
{
    std::optional<nelvaro::ProcessResult> result;
    std::optional<std::string> error;
    int percent = 0;
    bool arrived() const { return result.has_value() || error.has_value(); }
};

std::unique_ptr<nelvaro::NelvaroProcessor> startRun(const std::string& path, const juce::File& folder,
                                                    const std::shared_ptr<Outcome>& outcome)
{
    auto processor = std::make_unique<nelvaro::NelvaroProcessor>();
    processor->inputPath = path;
    processor->outputDir = folder.getFullPathName().toStdString();
    processor->onComplete = [outcome](const nelvaro::ProcessResult& r) { outcome->result = r; };
    processor->onError = [outcome](const std::string& e) { outcome->error = e; };
    processor->onProgress = [outcome](int percent, const std::string&) { outcome->percent = percent; };
    processor->startThread();
    return processor;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

void runHostileFile(benchmark::State& state, const std::string& path)
{
    for (auto _ : state)
    {
        // The whole road, to its result or error, then loading the result.
        const auto roadStart = Clock::now();
        std::string label;
        {
            const juce::File folder = nelvaro::test::makeUniqueTempFolder("nelvaro_hostile_bench");
            auto outcome = std::make_shared<Outcome>();
            auto processor = startRun(path, folder, outcome);
            while (!outcome->arrived() && processor->isThreadRunning())
                pump(20);
            processor.reset();
            pump(50);
            if (outcome->result)
            {
                nelvaro::RealtimeNelvaro source;
                try
                {
                    source.loadResult(*outcome->result);
                    label = std::to_string(source.getTotalLength()) + " frames loaded";
                }
                catch (const std::exception& e)
                {
                    label = std::string("load: ") + e.what();
                }
            }
            else
                label = outcome->error.value_or("stopped");
            folder.deleteRecursively();
        }
        const double roadMs = millisecondsSince(roadStart);

        // Stops at moments of the road.
        double longestStop = 0.0;
        int longestStopAt = 0, longestStopPercent = 0;
        for (const int at :
             {0, 5, 10, 20, 30, 50, 75, 100, 150, 200, 300, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000, 30000})
        {
            if (at > roadMs)
                break;
            const juce::File folder = nelvaro::test::makeUniqueTempFolder("nelvaro_hostile_bench");
            auto outcome = std::make_shared<Outcome>();
            auto processor = startRun(path, folder, outcome);
            const auto started = Clock::now();
            while (millisecondsSince(started) < at)
                pump(std::max(1, std::min(20, at - static_cast<int>(millisecondsSince(started)))));
            const auto stopStart = Clock::now();
            processor.reset();
            if (millisecondsSince(stopStart) > longestStop)
            {
                longestStop = millisecondsSince(stopStart);
                longestStopAt = at;
                longestStopPercent = outcome->percent;
            }
            pump(20);
            folder.deleteRecursively();
        }

        struct rusage usage
        {};
        ::getrusage(RUSAGE_SELF, &usage);
        state.counters["longest_stop_ms"] = longestStop;
        state.counters["longest_stop_at_ms"] = longestStopAt;
        state.counters["longest_stop_percent"] = longestStopPercent;
        state.counters["road_s"] = roadMs / 1000.0;
        state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.SetLabel(label.substr(0, 160));
    }
}

// One benchmark per file of the folder.
const bool registered = [] {
    const char* dir = std::getenv("NELVARO_HOSTILE_DIR");
    if (dir == nullptr || *dir == 0)
        return false;
    juce::Array<juce::File> files =
        juce::File(juce::String::fromUTF8(dir)).findChildFiles(juce::File::findFiles, false, "*");
    files.sort();
    for (const auto& file : files)
    {
        const std::string path = file.getFullPathName().toStdString();
        benchmark::RegisterBenchmark(("Hostile/" + file.getFileName().toStdString()).c_str(),
                                     [path](benchmark::State& state) { runHostileFile(state, path); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
