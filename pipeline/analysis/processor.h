#pragma once

#include "core/controller.h"
#include "pipeline/analysis/background_controllers.h"
#include "pipeline/analysis/process_result.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro {

class AnalysisWorkers;

// The analysis thread for one opened file: decodes it into a 16-bit WAV
// working copy in outputDir, measures its loudness into one input gain, runs
// the controller over the working copy block by block into a parameter
// timeline and posts progress, then the result or an error text, to the
// message thread. Assign the members, then call startThread() once.
//
// Usage (everything on the message thread):
//   1. Create one processor per opened file (std::make_unique), assign
//      inputPath, outputDir (an existing, fresh folder) and the three
//      callbacks; controllerFactory only in tests.
//   2. startThread() once. Never restart a processor or change its members
//      while it runs. It returns false when the thread cannot be started:
//      then no callback ever comes, and the caller reports
//      notEnoughMemoryText(inputPath) (pipeline/available_memory.h).
//   3. The callbacks arrive later on the message thread, as posted messages:
//      onProgress (1, 5, ..., 100) any number of times, then exactly one of
//      onComplete (the ProcessResult, to hand to RealtimeNelvaro::loadResult)
//      or onError (a text for a "Processing Error" alert: an exception's own
//      text, and "Not enough memory to open the audio file: " + inputPath
//      for an allocation that failed or a thread of the run that could not
//      be started; memory texts always name inputPath, never the working
//      copy); nothing at all when the thread was stopped first.
//   4. Destroy the processor to stop it (the destructor waits for the thread,
//      up to 5 s and, while decoding or measuring, until its next stop
//      point). Messages posted before that may still arrive afterwards: the
//      callbacks must not capture a raw `this` of something that can go away
//      without checking an alive flag, and should ignore a processor that
//      has been replaced.
class NelvaroProcessor : public juce::Thread
{
public:
    NelvaroProcessor();
    // Asks the thread to stop and waits for it to end. Decoding and the
    // loudness pass end early at a stop request too, and the making of the
    // network's controllers after its step in progress, so the wait is at
    // most one block's work; beyond 5,000 ms (a very wide analysis block) it
    // keeps waiting rather than kill the thread.
    ~NelvaroProcessor() override;

    std::string inputPath;      // UTF-8 path of the file to process
    std::string outputDir;      // folder that receives the working copy
    ProgressCallback onProgress;
    CompletionCallback onComplete;
    ErrorCallback onError;

    // Also prepares the result for playback: once the analysis has released
    // its interpreters, a thread of its own ("NelvaroLoader") reads the working
    // copy into floats and makes the playback engines (prepareAudio), which
    // get the timeline; the result carries it all
    // (ProcessResult::preparedAudio), so that RealtimeNelvaro::loadResult only
    // moves it in. The floats and the interpreters are never in memory
    // together. Progress 100 and the result come once the reading is done; a
    // failed reading ends the run with its error text, a stop request ends
    // the reading too.
    bool preparePlayback = false;

    // Makes the controller for the analysis; make_controller when empty.
    std::function<std::unique_ptr<IController>()> controllerFactory;

    // Makes the embedded network's controllers while the file is decoded
    // (without a controllerFactory): make_controllers when empty. It runs on
    // a thread of its own and asks its stop check between its costly steps;
    // tests slow it down.
    BackgroundControllers::Factory networkControllerFactory;

    // Threads that predict blocks at once, each with a controller of its own
    // (the predictions do not depend on it). 0: up to 4 with the embedded
    // network, whose controllers are then made while the file is decoded;
    // 1 with a controllerFactory, block after block exactly as one analyser
    // would (the next block is read only after the previous one's prediction).
    // The network's controllers each run their delegate on one thread.
    int analysisThreads = 0;

    // Frames of the working copy per loudness measurement, at any rate: the
    // network's block length.
    static constexpr int loudnessBlockSize = model_input_size; // 262,144

protected:
    // The stop request at the run's stop points: after decoding, after the
    // loudness pass, before the first and after every analysis block, and
    // after the analysis pass. (Decoding and the loudness pass also end early
    // when the thread is asked to exit.)
    virtual bool stopRequested() { return threadShouldExit(); }

private:
    void run() override;
    void process();
    ParameterTimeline analyseFile(const std::string& wavPath, int numChannels, int numSamples,
                                  AnalysisWorkers& workers);
};

// The block gains (dB) averaged as linear factors, back in dB; 0 for none.
// A non-finite factor counts as 0 (NaN) or 5 (infinity).
float averageGainsDb(const std::vector<float>& gainsDb);

} // namespace nelvaro
