/*
 * Checks that an empty ProcessResult has empty defaults and that its copies share no timeline,
 * then checks the posting helpers. Empty callbacks post nothing. reportProgress, postResult and
 * postError each queue a call that runs later on the message thread, in posting order, only once
 * messages are pumped, and with the callback as it was when posted.
 */
#include "pipeline/analysis/process_result.h"
#include "tests/pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace nelvaro;
using namespace nelvaro::test;

TEST(ProcessResult, DefaultsAndIndependentCopies)
{
    ProcessResult empty;
    EXPECT_TRUE(empty.wavPath.empty());
    EXPECT_TRUE(empty.timeline.empty());
    EXPECT_EQ(empty.numChannels, 0);
    EXPECT_EQ(empty.sampleRate, 0);
    EXPECT_EQ(empty.inputGainDb, 0.0f);
    EXPECT_EQ(empty.numSamples, 0);

    ProcessResult r;
    // operator[] creates each key with a default set, so the timeline has two entries before the
    // copy.
    r.timeline[0].ratio = 2.0f;
    r.timeline[262144].ratio = 3.0f;
    ProcessResult copy = r;
    // Clearing the copy must leave the original's entries and values in place.
    copy.timeline.clear();
    EXPECT_EQ(r.timeline.size(), 2u);
    EXPECT_EQ(r.timeline.at(262144).ratio, 3.0f);
}

TEST(ProgressReporting, EmptyCallbacksPostNothing)
{
    // Nothing to observe but that nothing crashes and nothing is queued for them.
    reportProgress(ProgressCallback(), 1, "loading...");
    // Each callback here is default-constructed and so empty; with no target, nothing is queued.
    postResult(CompletionCallback(), ProcessResult());
    postError(ErrorCallback(), "x");
    pumpPending();
    SUCCEED();
}

TEST(ProgressReporting, ReportsArriveInOrderOnTheMessageThreadBeforeTheResult)
{
    std::vector<std::string> seen;
    bool onMessageThread = true;
    ProgressCallback progress = [&](int p, const std::string& s) {
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        seen.push_back(std::to_string(p) + " " + s);
    };
    CompletionCallback complete = [&](const ProcessResult& r) {
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        seen.push_back("result " + r.wavPath + " " + std::to_string(r.numSamples));
    };
    ErrorCallback error = [&](const std::string& e) { seen.push_back("error " + e); };

    // Posts from another thread, which is joined before pumping, so every message is queued and
    // none has run yet.
    std::thread worker([&] {
        reportProgress(progress, 1, "loading...");
        reportProgress(progress, 5, "analyzing...");
        reportProgress(progress, 33, "analyzing...");
        reportProgress(progress, 100, "finished");
        ProcessResult r;
        r.wavPath = "/tmp/x.wav";
        r.numSamples = 42;
        postResult(complete, r);
        r.numSamples = 7; // the posted copy is not affected
        postError(error, "Cannot open audio file: /x");
    });
    worker.join();
    EXPECT_TRUE(seen.empty()); // nothing is called on the posting thread
    // Six messages: four reports, one result and one error, delivered only by pumping the message
    // loop.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 6; }));
    EXPECT_EQ(seen, (std::vector<std::string>{ "1 loading...", "5 analyzing...", "33 analyzing...", "100 finished",
                                               "result /tmp/x.wav 42", "error Cannot open audio file: /x" }));
    // Progress and completion each recorded whether they ran on the message thread.
    EXPECT_TRUE(onMessageThread);
}

TEST(ProgressReporting, MessagesKeepTheCallbackAsPostedAfterItChanges)
{
    std::vector<int> first, second;
    auto callback = std::make_unique<ProgressCallback>([&](int p, const std::string&) { first.push_back(p); });
    // Posted with the first callback; the assignment below replaces the callback object's target
    // before delivery.
    reportProgress(*callback, 7, "a");
    *callback = [&](int p, const std::string&) { second.push_back(p); };
    reportProgress(*callback, 8, "b");
    callback.reset(); // the sender's callback is gone before delivery
    // Each message calls the callback it held when posted, even after the sender's object was
    // reassigned and destroyed.
    ASSERT_TRUE(pumpUntil([&] { return first.size() + second.size() == 2; }));
    EXPECT_EQ(first, std::vector<int>{ 7 });
    EXPECT_EQ(second, std::vector<int>{ 8 });
}
