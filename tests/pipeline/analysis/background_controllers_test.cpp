#include "core/embedded_network.h"
#include "core/tflite_controller.h"
#include "pipeline/analysis/background_controllers.h"
#include "support/captured_diagnostics.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

using namespace nelvaro;

// The embedded network's controllers made on a thread of their own, each step
// of the making slowed: taken, they are what make_controllers makes; the run's
// stop request, or an owner that goes away without taking them (a run that
// failed), ends the making at its next look.
TEST(BackgroundControllers, AStopOrAnOwnerThatGoesAwayEndsTheMakingAtItsNextLook)
{
    if (embedded_network().size == 0)
        GTEST_SKIP() << "no embedded network in this build";
    const test::CapturedDiagnostics diagnostics;
    enum class End
    {
        taken,
        runStopped,
        abandoned
    };
    for (const End end : {End::taken, End::runStopped, End::abandoned})
    {
        SCOPED_TRACE(static_cast<int>(end));
        const int stepMs = end == End::taken ? 0 : 100;
        auto looks = std::make_shared<std::atomic<int>>(0);
        auto runStop = std::make_shared<std::atomic<bool>>(false);
        std::optional<BackgroundControllers> making;
        making.emplace();
        making->start(
            [looks, stepMs](int count, int threads, const StopCheck& stop) {
                return make_controllers(count, threads, [&stop, looks, stepMs] {
                    ++*looks;
                    juce::Thread::sleep(stepMs);
                    return stop();
                });
            },
            2, 1, [runStop] { return runStop->load(); });
        ASSERT_TRUE(making->started());
        if (end == End::taken)
        {
            const std::vector<std::unique_ptr<IController>> controllers = making->take();
            ASSERT_EQ(controllers.size(), 2u);
            for (const auto& c : controllers)
                EXPECT_NE(dynamic_cast<TFLiteController*>(c.get()), nullptr);
            continue;
        }
        // Into the unpacking, whose looks alone take most of a second here.
        const auto giveUp = juce::Time::getMillisecondCounter() + 30000;
        while (looks->load() < 3 && juce::Time::getMillisecondCounter() < giveUp)
            juce::Thread::sleep(5);
        ASSERT_GE(looks->load(), 3);
        // The look in progress when the end came, or the next one; the whole
        // making takes over a dozen. (Counted before the owner goes away, so
        // one more may begin meanwhile.)
        if (end == End::runStopped)
        {
            runStop->store(true);
            const int looksAtEnd = looks->load();
            EXPECT_TRUE(making->take().empty());
            EXPECT_LE(looks->load(), looksAtEnd + 1);
        }
        else
        {
            const int looksAtEnd = looks->load();
            making.reset();
            EXPECT_LE(looks->load(), looksAtEnd + 2);
        }
    }
}
