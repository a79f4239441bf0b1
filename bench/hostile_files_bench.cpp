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
//
// VorbisSetup/<file>, for each Ogg Vorbis file of the folder whose first
// link's setup header is within the memory and stack bounds (those beyond the
// work bounds too), times libvorbis building that
// setup's tables and freeing them again (its three header packets unpacked,
// the decoding tables built, all of it cleared), as the decoder does twice
// for every link, beside what the page scan counts for it:
//   build_ms       the time of one build, the mean over the iterations;
//   steps          the work the scan counts for it (VorbisSetupNeeds::work);
//   ns_per_step    the two together: the bound on a file's setup work
//                  (ogg_page_scan.h) holds its time as long as this stays
//                  at a nanosecond or less;
//   heap_mb        the memory the scan counts for it.
#include "pipeline/analysis/processor.h"
#include "pipeline/decoding/ogg_page_scan.h"
#include "pipeline/playback/realtime_source.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The three header packets of an Ogg file's first logical stream.
std::vector<std::vector<unsigned char>> firstHeaders(const juce::File& file)
{
    juce::MemoryBlock bytes;
    std::vector<std::vector<unsigned char>> packets;
    if (!file.loadFileAsData(bytes))
        return packets;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    const long size = static_cast<long>(bytes.getSize());
    char* buffer = ogg_sync_buffer(&sync, size);
    std::memcpy(buffer, bytes.getData(), bytes.getSize());
    ogg_sync_wrote(&sync, size);
    ogg_stream_state stream;
    bool started = false;
    ogg_page page;
    for (int out; packets.size() < 3 && (out = ogg_sync_pageout(&sync, &page)) != 0;)
    {
        if (out < 0)
            continue; // bytes that are no intact page, passed over as the decoder does
        if (!started)
            ogg_stream_init(&stream, ogg_page_serialno(&page));
        started = true;
        if (ogg_stream_pagein(&stream, &page) != 0)
            continue;
        ogg_packet packet;
        while (packets.size() < 3 && ogg_stream_packetout(&stream, &packet) == 1)
            packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
    if (started)
        ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return packets;
}

// libvorbis unpacks the header packets and builds the decoding tables, then
// frees it all; false when it refuses them.
bool buildSetup(std::vector<std::vector<unsigned char>>& packets)
{
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool built = true;
    for (std::size_t i = 0; i < packets.size() && built; ++i)
    {
        ogg_packet p{};
        p.packet = packets[i].data();
        p.bytes = static_cast<long>(packets[i].size());
        p.b_o_s = i == 0 ? 1 : 0;
        p.packetno = static_cast<ogg_int64_t>(i);
        built = vorbis_synthesis_headerin(&info, &comment, &p) == 0;
    }
    vorbis_dsp_state dsp{};
    vorbis_block block{};
    built = built && vorbis_synthesis_init(&dsp, &info) == 0;
    if (built)
    {
        vorbis_block_init(&dsp, &block);
        vorbis_block_clear(&block);
        vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return built;
}

void buildVorbisSetup(benchmark::State& state, const juce::File& file)
{
    auto packets = firstHeaders(file);
    if (packets.size() < 3)
    {
        state.SkipWithError("no Vorbis header packets");
        return;
    }
    const nelvaro::VorbisSetupNeeds needs =
        nelvaro::vorbisSetupNeeds(packets[0].data(), packets[0].size(), packets[2].data(), packets[2].size());
    if (needs.heapBytes > nelvaro::maxVorbisSetupBytes || needs.stackBytes > nelvaro::maxVorbisSetupStackBytes)
    {
        state.SkipWithError("beyond the memory or stack bound: not built");
        return;
    }
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        if (!buildSetup(packets))
        {
            state.SkipWithError("refused by the decoder");
            return;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double perBuild = seconds / static_cast<double>(state.iterations());
    state.counters["build_ms"] = perBuild * 1000.0;
    state.counters["steps"] = static_cast<double>(needs.work);
    state.counters["ns_per_step"] = needs.work > 0 ? perBuild * 1e9 / static_cast<double>(needs.work) : 0.0;
    state.counters["heap_mb"] = static_cast<double>(needs.heapBytes) / 1048576.0;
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
    for (const auto& file : files)
        if (file.hasFileExtension("ogg"))
            benchmark::RegisterBenchmark(("VorbisSetup/" + file.getFileName().toStdString()).c_str(),
                                         [file](benchmark::State& state) { buildVorbisSetup(state, file); })
                ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
