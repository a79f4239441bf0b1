// Benchmark entry point with a JUCE message thread on the main thread.
#include "app/update_checker.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Off-screen only: keep the framework away from any X server on ":0.0",
    // where it looks when DISPLAY is unset.
    ::setenv("DISPLAY", ":nelvaro-no-display", 1);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    // The main component's background update check may still be in flight:
    // it ends before the framework goes.
    UpdateCheckWorkers::instance().shutDown(std::chrono::milliseconds(UpdateChecker::defaultTimeoutMs));
    return 0;
}
