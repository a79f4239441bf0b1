// The quit signals turned into one call on the message thread: whichever
// thread a signal lands on, the first one is answered once, later ones are
// taken and ignored, and none ends the process, also once nothing watches.
// The whole application's quit on these signals is covered by
// QuitSignalAppTest.
#include "platform/quit_signals.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace
{
// Runs the message loop until the condition holds or the time is up.
bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (20))
{
    const auto end = std::chrono::steady_clock::now() + timeout;

    while (! condition() && std::chrono::steady_clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    return condition();
}

// The handlers stay for the rest of the process once installed: the test
// process gets the actions it had before back afterwards.
class QuitSignalsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (size_t i = 0; i < std::size (QuitSignals::handledSignals); ++i)
            ::sigaction (QuitSignals::handledSignals[i], nullptr, &previous[i]);
    }

    void TearDown() override
    {
        for (size_t i = 0; i < std::size (QuitSignals::handledSignals); ++i)
            ::sigaction (QuitSignals::handledSignals[i], &previous[i], nullptr);
    }

    struct sigaction previous[std::size (QuitSignals::handledSignals)] {};
};
} // namespace

TEST_F (QuitSignalsTest, TheFirstSignalIsAnsweredOnceOnTheMessageThread)
{
    struct Case
    {
        const char* name;
        int signalNumber;
        std::function<void (int)> send;
    };

    const std::vector<Case> cases = {
        { "SIGTERM to the process", SIGTERM, [] (int s) { ::kill (::getpid(), s); } },
        { "SIGHUP to the process", SIGHUP, [] (int s) { ::kill (::getpid(), s); } },
        { "SIGINT to the message thread", SIGINT, [] (int s) { ::raise (s); } },
        { "SIGTERM to another thread", SIGTERM,
          [] (int s) {
              // The signal lands on a thread that is not the message thread.
              std::promise<void> sent;
              auto done = sent.get_future();
              std::thread other ([&done] { done.wait(); });
              ::pthread_kill (other.native_handle(), s);
              sent.set_value();
              other.join();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<int> answered;
        bool onMessageThread = true;

        {
            QuitSignals signals ([&] (int signalNumber) {
                answered.push_back (signalNumber);
                onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            });
            ASSERT_TRUE (signals.isActive());

            c.send (c.signalNumber);
            ASSERT_TRUE (pumpUntil ([&] { return ! answered.empty(); })) << "no answer";

            // More of them while the application quits: taken, not answered.
            ::kill (::getpid(), SIGTERM);
            ::kill (::getpid(), SIGHUP);
            ::raise (SIGINT);
            pumpUntil ([] { return false; }, std::chrono::milliseconds (100));
        }

        EXPECT_EQ (answered, std::vector<int> { c.signalNumber });
        EXPECT_TRUE (onMessageThread);

        // With nothing watching, a signal is still taken: the process goes on.
        ::kill (::getpid(), SIGTERM);
        ::raise (SIGHUP);
    }
}

// Nothing is answered without a signal, and a signal taken while no object
// watched is not answered by the next one.
TEST_F (QuitSignalsTest, OnlyASignalAfterTheObjectWasMadeIsAnswered)
{
    {
        QuitSignals first ([] (int) {});
    }

    ::kill (::getpid(), SIGTERM);

    int answers = 0;
    QuitSignals signals ([&answers] (int) { ++answers; });
    pumpUntil ([] { return false; }, std::chrono::milliseconds (200));
    EXPECT_EQ (answers, 0);

    ::kill (::getpid(), SIGHUP);
    EXPECT_TRUE (pumpUntil ([&answers] { return answers > 0; }));
    EXPECT_EQ (answers, 1);
}
