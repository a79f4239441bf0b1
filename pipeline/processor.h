#pragma once

#include "core/controller.h"
#include "pipeline/process_result.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro {

class BlockAnalyser;

// The analysis thread for one opened file: decodes it into a 16-bit WAV
// working copy in outputDir, measures its loudness into one input gain, runs
// the controller over the working copy block by block into a parameter
// timeline and posts progress, then the result or an error text, to the
// message thread. Assign the members, then call startThread() once.
class NelvaroProcessor : public juce::Thread
{
public:
    NelvaroProcessor();
    // Asks the thread to stop and waits for it to end. Decoding and the
    // loudness pass end early at a stop request too, so the wait is at most
    // one block's work; beyond 5,000 ms (a very wide analysis block) it keeps
    // waiting rather than kill the thread.
    ~NelvaroProcessor() override;

    std::string inputPath;      // UTF-8 path of the file to process
    std::string outputDir;      // folder that receives the working copy
    ProgressCallback onProgress;
    CompletionCallback onComplete;
    ErrorCallback onError;

    // Makes the controller for the analysis; make_controller when empty.
    std::function<std::unique_ptr<IController>()> controllerFactory;

    static constexpr int loudnessBlockSize = 262144;

protected:
    // The stop request at the run's stop points: after decoding, after the
    // loudness pass, before the first and after every analysis block, and
    // after the analysis pass. (Decoding and the loudness pass also end early
    // when the thread is asked to exit.)
    virtual bool stopRequested() { return threadShouldExit(); }

private:
    void run() override;
    void process();
    ParameterTimeline analyseFile(const std::string& wavPath, int numChannels, int numSamples, float inputGainDb,
                                  BlockAnalyser& analyser);
};

// The block gains (dB) averaged as linear factors, back in dB; 0 for none.
// A non-finite factor counts as 0 (NaN) or 5 (infinity).
float averageGainsDb(const std::vector<float>& gainsDb);

} // namespace nelvaro
