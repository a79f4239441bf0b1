// nelvaro_quality_bench: the application's whole processing road without a
// window, for the network's quality table (tools/network/quality_bench.py).
//
// Usage: nelvaro_quality_bench [--strength V] <input folder> <output folder> [network|default]
//   For every "<name>_mix.<ext>" in the input folder (<ext>: any extension
//   the pipeline reads: wav, bwf, aiff, aif, flac, ogg, mp3) and for each
//   controller ("network": the embedded network through make_controller,
//   "default": the default controller; only the one named when a third
//   argument is given) the analysis thread decodes the file into a working
//   copy and predicts its parameter timeline; the realtime source then
//   exports the processed audio to "<name>_<controller>.wav" in the output
//   folder, <name> followed by "_" and the extension for inputs other than
//   WAV. The export's strength is that of the results screen's slider at V
//   (-5 "Light", 0 "Regular", the default, +5 "Strong"), turned into the
//   threshold offset in dB by the application's strengthToDecibels, as a save
//   from the results screen does. One line per run goes to standard output:
//   name, controller, seconds of analysis, seconds of loading the result and
//   the export, and the process's peak resident size in MiB at the end of the
//   analysis.
// A run that fails writes the input's name and the error text, as the
// application words it, to standard error: a thread that cannot be started
// counts as memory ("Not enough memory to open the audio file: " + input, or
// "Not enough memory to save the file: " + output for the export).
// Exit code 0 when every run succeeded.
#include "app/components/strength_mapping.h"
#include "core/controller.h"
#include "pipeline/analysis/processor.h"
#include "pipeline/available_memory.h"
#include "pipeline/decoding/audio_source.h"
#include "pipeline/playback/realtime_source.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// The process's peak resident size so far (VmHWM), 0 when unknown.
long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    return done();
}

bool runOne(const juce::File& input, const juce::File& work, const juce::File& output, bool network, float strengthDb)
{
    std::optional<nelvaro::ProcessResult> result;
    std::optional<std::string> error;
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    {
        nelvaro::NelvaroProcessor processor;
        processor.inputPath = input.getFullPathName().toStdString();
        processor.outputDir = work.getFullPathName().toStdString();
        processor.onProgress = [](int, const std::string&) {};
        processor.onComplete = [&](const nelvaro::ProcessResult& r) { result = r; };
        processor.onError = [&](const std::string& message) { error = message; };
        // As in the application: the working copy is read for playback
        // beside the analysis, and the source only takes it over.
        processor.preparePlayback = true;
        if (!network)
            processor.controllerFactory = [] { return nelvaro::make_default_controller(); };
        // A thread that cannot be started is memory, as in the application;
        // no report would ever come from it.
        if (!processor.startThread())
            error = nelvaro::notEnoughMemoryText(processor.inputPath);
        pumpUntil([&] { return result.has_value() || error.has_value(); }, 600000);
        processor.waitForThreadToExit(60000);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    const double t1 = juce::Time::getMillisecondCounterHiRes();
    const long analysisPeakMiB = peakResidentKiB() / 1024;
    if (!result) {
        std::cerr << input.getFileName() << ": " << (error ? *error : std::string("no result")) << "\n";
        return false;
    }
    nelvaro::RealtimeNelvaro source;
    bool exported = false;
    try
    {
        source.loadResult(*result);
        exported = source.exportToFile(output, strengthDb, nullptr);
    }
    catch (const std::bad_alloc&)
    {
        // Memory that ran out while saving, or a rendering thread that could
        // not be started: the text of the results screen's save.
        std::cerr << input.getFileName() << ": Not enough memory to save the file: " << output.getFullPathName()
                  << "\n";
        return false;
    }
    catch (const std::exception& e)
    {
        std::cerr << input.getFileName() << ": " << e.what() << "\n";
        return false;
    }
    const double t2 = juce::Time::getMillisecondCounterHiRes();
    if (!exported || !output.existsAsFile())
    {
        std::cerr << input.getFileName() << ": export failed\n";
        return false;
    }
    std::printf("%s %s %.3f %.3f %ld\n", input.getFileNameWithoutExtension().toRawUTF8(),
                network ? "network" : "default", (t1 - t0) / 1000.0, (t2 - t1) / 1000.0, analysisPeakMiB);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<float> strength = 0.0f;
    if (args.size() >= 2 && args[0] == "--strength")
    {
        char* end = nullptr;
        const float v = std::strtof(args[1].c_str(), &end);
        const bool valid = end != args[1].c_str() && *end == 0 && v >= -5.0f && v <= 5.0f;
        strength = valid ? std::optional<float>(v) : std::nullopt;
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::string only = args.size() == 3 ? args[2] : "";
    if (!strength || (args.size() != 2 && args.size() != 3)
        || (args.size() == 3 && only != "network" && only != "default"))
    {
        std::cerr
            << "usage: nelvaro_quality_bench [--strength -5..5] <input folder> <output folder> [network|default]\n";
        return 1;
    }
    const float strengthDb = strengthToDecibels(*strength);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File in(juce::File::getCurrentWorkingDirectory().getChildFile(args[0]));
    const juce::File out(juce::File::getCurrentWorkingDirectory().getChildFile(args[1]));
    out.createDirectory();
    const juce::File work = out.getChildFile("working_copies");
    work.createDirectory();
    bool ok = true;
    const juce::StringArray extensions = nelvaro::readableExtensions();
    for (const auto& f : in.findChildFiles(juce::File::findFiles, false, "*_mix.*")) {
        const juce::String ext = f.getFileExtension().substring(1).toLowerCase();
        if (!extensions.contains(ext) || !f.getFileNameWithoutExtension().endsWith("_mix"))
            continue;
        const juce::String name = f.getFileNameWithoutExtension().upToLastOccurrenceOf("_mix", false, false)
            + (ext == "wav" ? juce::String() : "_" + ext);
        for (bool network : {true, false})
            if (only.empty() || only == (network ? "network" : "default"))
                ok = runOne(f, work, out.getChildFile(name + (network ? "_network.wav" : "_default.wav")), network,
                            strengthDb)
                     && ok;
    }
    return ok ? 0 : 1;
}
