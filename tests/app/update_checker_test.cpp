// The update checker against a real HTTP server on 127.0.0.1: what it makes of
// good and bad replies, failures and time-outs, the shared update flag, and
// the version and URL rules.
#include "app/update_checker.h"

#include "support/local_http_server.h"
#include "support/silent_network.h"
#include "support/temp_folder.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using nelvaro::test::LocalHttpServer;
using Reply = LocalHttpServer::Reply;
using Clock = std::chrono::steady_clock;

// Every checker built with this gives up on a request after 1000 ms, so the failure cases below
// end within seconds. Only the shutdown tests use UpdateChecker::defaultTimeoutMs instead.
constexpr int testTimeoutMs = 1000;

// What checkAndWait saw. result stays empty when no callback came within the limit. elapsed runs
// from just before checkAsync to the end of the wait, so an empty result has an elapsed of about
// the limit.
struct Outcome
{
    std::optional<UpdateChecker::Result> result;
    std::chrono::milliseconds elapsed { 0 };
};

// Starts a check and runs the message loop until its callback has been called
// (or the limit has passed).
Outcome checkAndWait (UpdateChecker& checker, std::chrono::seconds limit = 30s)
{
    // The callback captures a shared_ptr to this slot, not a reference to a local. A callback that
    // runs after checkAndWait has given up therefore still writes into storage it keeps alive.
    auto received = std::make_shared<std::optional<UpdateChecker::Result>>();
    const auto start = Clock::now();
    // The result is awaited by running the message loop in 5 ms slices. This is the loop the
    // shutdown tests expect finished checks to post to.
    checker.checkAsync ([received] (const UpdateChecker::Result& r) { *received = r; });

    while (! received->has_value() && Clock::now() - start < limit)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    // Copies whatever arrived, which may be nothing. Every caller asserts has_value before it
    // reads the result.
    return { *received, std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start) };
}

// A server whose next replies the test sets.
class UpdateServer
{
public:
    // Requests for "/moved" get moved, and every other target gets reply, whatever the method. The
    // handler reads both under lock because set and setMoved may replace them while a request is
    // being answered.
    UpdateServer()
        : server ([this] (const std::string&, const std::string& target) {
              std::lock_guard<std::mutex> guard (lock);
              if (target == "/moved")
                  return moved;
              return reply;
          })
    {
    }

    // Takes effect for the next request to any target except "/moved".
    void set (Reply r)
    {
        std::lock_guard<std::mutex> guard (lock);
        reply = std::move (r);
    }

    // Only ReadsTheReply uses this, for its "redirect" case, whose Location header points at
    // "/moved".
    void setMoved (Reply r)
    {
        std::lock_guard<std::mutex> guard (lock);
        moved = std::move (r);
    }

    // The path only shapes the request line that requests() records. The handler answers every
    // path but "/moved" with reply.
    std::string checkUrl() const { return server.url ("/nelvaro/latest-version"); }

    // lock, reply and moved are declared before server. They are built before the server that
    // reads them and destroyed after it, since members are destroyed in reverse order.
    std::mutex lock;
    Reply reply, moved;
    LocalHttpServer server;
};

// Builds the unclosed chain of objects in "objects nested deeply". Ten thousand copies of the
// five-byte opener give a 50000-byte chain.
std::string repeated (const std::string& text, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += text;
    return s;
}

// The status defaults to 200, and every other Reply field keeps its default. The html case below
// sets its content type itself after building the reply here.
Reply json (const std::string& body, int status = 200)
{
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

class UpdateCheckerTest : public ::testing::Test
{
protected:
    UpdateServer server;
    // server is declared before checker, so it is already built when checker's initialiser calls
    // server.checkUrl(). Every fixture checker reports itself as version 1.1.0.
    UpdateChecker checker { "1.1.0", juce::String (server.checkUrl()), testTimeoutMs };
};
} // namespace

TEST_F (UpdateCheckerTest, AsksForTheLatestVersionWithOneGet)
{
    server.set (json (R"({"version":"1.1.1","url":"https://www.corvane.com/download"})"));
    const auto outcome = checkAndWait (checker);
    ASSERT_TRUE (outcome.result.has_value());
    // Exactly one recorded request: the check sends no second request and no retry for a good
    // reply. Each entry is the method and target as the server saw them.
    EXPECT_EQ (server.server.requests(), std::vector<std::string> { "GET /nelvaro/latest-version" });
}

TEST_F (UpdateCheckerTest, ReadsTheReply)
{
    // succeeded, updateAvailable, latestVersion and downloadUrl are the expected fields of the
    // result. The last two are empty for a failed check.
    struct Case
    {
        const char* name;
        Reply reply;
        bool succeeded, updateAvailable;
        const char* latestVersion;
        const char* downloadUrl;
    };

    // A web page with a query and a fragment, which must come back byte for byte as downloadUrl.
    const std::string page (R"(https://www.corvane.com/download?from=1.1.0#top)");
    // The padding brings the body to exactly maxReplyBytes. The object is 19 bytes, so for a limit
    // of N the body is the object plus N − 19 spaces. "over the limit" adds one more space, making
    // it N + 1 bytes, which shows the limit is inclusive.
    const std::string paddedToLimit = [] {
        std::string s = R"({"version":"1.2.0"})";
        return s + std::string ((size_t) UpdateChecker::maxReplyBytes - s.size(), ' ');
    }();

    // Brackets inside texts (either quote, escaped quotes) are no nesting.
    const std::string bracketsInTexts = R"({"version":"1.2.0","a":")" + std::string (48, '[') + R"(","b":')"
                                        + std::string (48, '{') + R"(',"c":"\")" + std::string (40, '[') + R"("})";

    // Fails both on its 500 status and on its non-JSON body with an HTML content type.
    Reply html = json ("<html><body><h1>500 Internal Server Error</h1></body></html>", 500);
    html.contentType = "text/html";
    // An empty 302 whose Location is relative. The check follows it to "/moved", whose reply is
    // set before the loop, so the case expects 3.0.0.
    Reply redirected = json ("", 302);
    redirected.headers = { "Location: /moved" };

    // The first group succeeds. A version newer than 1.1.0 sets updateAvailable: "1.2" counts as
    // 1.2.0, "2.0.0-rc1" as 2.0.0, and the bare number 2 comes back as the text "2". A url that is
    // not a web page is dropped to "" while the version is still taken. The cases after the second
    // comment fail with the default result, including a version that is only spaces.
    const Case cases[] = {
        { "newer", json (R"({"version":"1.1.1","url":")" + page + R"("})"), true, true, "1.1.1", page.c_str() },
        { "same, no url", json (R"({"version":"1.1.0"})"), true, false, "1.1.0", "" },
        { "older", json (R"({"version":"1.0.9","url":"https://www.corvane.com/"})"), true, false, "1.0.9",
          "https://www.corvane.com/" },
        { "two parts", json (R"({"version":"1.2"})"), true, true, "1.2", "" },
        { "suffix", json (R"({"version":"2.0.0-rc1","extra":[1,2]})"), true, true, "2.0.0-rc1", "" },
        { "number", json (R"({"version":2})"), true, true, "2", "" },
        { "file url", json (R"({"version":"9.0.0","url":"file:///etc/passwd"})"), true, true, "9.0.0", "" },
        { "javascript url", json (R"j({"version":"9.0.0","url":"javascript:alert(1)"})j"), true, true, "9.0.0", "" },
        { "local path", json (R"({"version":"9.0.0","url":"/usr/bin/xterm"})"), true, true, "9.0.0", "" },
        { "program", json (R"({"version":"9.0.0","url":"xterm"})"), true, true, "9.0.0", "" },
        { "shell text", json (R"j({"version":"9.0.0","url":"https://a.com/$(touch x)\"`id`"})j"), true, true, "9.0.0",
          "" },
        { "exactly the limit", json (paddedToLimit), true, true, "1.2.0", "" },
        { "byte-order mark", json (std::string ("\xEF\xBB\xBF") + R"({"version":"1.2.0"})"), true, true, "1.2.0", "" },
        { "letters beyond ASCII",
          json (R"({"version":"1.2.0","note":"Gr\u00fc\u00dfe )" + std::string ("\xF0\x9F\x8E\xB5\"}")), true, true,
          "1.2.0", "" },
        { "nested a little", json (R"({"version":"1.2.0","x":[[[{"y":[1,{}]}]]]})"), true, true, "1.2.0", "" },
        { "brackets in texts", json (bracketsInTexts), true, true, "1.2.0", "" },
        { "redirect", redirected, true, true, "3.0.0", "" },
        // Failed checks: the default result.
        { "array", json (R"([{"version":"9.0.0"}])"), false, false, "", "" },
        { "html error page", html, false, false, "", "" },
        { "json with error status", json (R"({"version":"9.0.0"})", 500), false, false, "", "" },
        { "not found", json (R"({"version":"9.0.0"})", 404), false, false, "", "" },
        { "no version", json (R"({"url":"https://www.corvane.com/"})"), false, false, "", "" },
        { "empty version", json (R"({"version":"  "})"), false, false, "", "" },
        { "not json", json ("version 9.0.0"), false, false, "", "" },
        { "empty body", json (""), false, false, "", "" },
        { "over the limit", json (paddedToLimit + " "), false, false, "", "" },
        // As deep as the size limit allows: a parser that descends once per
        // level would run out of stack.
        { "nested to the size limit", json (std::string ((size_t) UpdateChecker::maxReplyBytes, '[')), false, false, "",
          "" },
        { "objects nested deeply", json (R"({"version":"9.0.0","x":)" + repeated (R"({"a":)", 10000)), false, false, "",
          "" },
    };

    // Set once before the loop: only the "redirect" case reaches "/moved".
    server.setMoved (json (R"({"version":"3.0.0"})"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.set (c.reply);
        // Each case gets a new checker. This matters because a failed check keeps the previous
        // flag (see EachUsableReplyDecidesTheFlagAndAFailedCheckKeepsIt), so a shared checker
        // would carry one case's flag into the next.
        UpdateChecker fresh ("1.1.0", juce::String (server.checkUrl()), testTimeoutMs);
        const auto outcome = checkAndWait (fresh);
        ASSERT_TRUE (outcome.result.has_value());

        const auto& r = *outcome.result;
        EXPECT_EQ (r.succeeded, c.succeeded);
        EXPECT_EQ (r.updateAvailable, c.updateAvailable);
        EXPECT_EQ (r.latestVersion, juce::String (c.latestVersion));
        EXPECT_EQ (r.downloadUrl, juce::String::fromUTF8 (c.downloadUrl));
        // By the time the callback has delivered the result, the checker's own flag already agrees
        // with it.
        EXPECT_EQ (fresh.isUpdateAvailable(), c.updateAvailable);
    }
}

// Bytes that are no UTF-8: the framework's text classes step over a
// character by its first byte alone, so neither the nesting guard nor the
// parser may walk such a reply as text.
TEST_F (UpdateCheckerTest, RepliesThatAreNotUtf8FailWithoutReadingPastTheirEnd)
{
    // Puts the bytes inside the string value of a field the checker has no use for. Even there,
    // invalid bytes must fail the whole reply while the version itself is well formed.
    const auto withText = [] (const std::string& bytes) { return R"({"version":"1.2.0","x":")" + bytes + R"("})"; };

    const struct
    {
        const char* name;
        std::string body;
    } cases[] = {
        // A first byte of four that is followed by a quote: walked as text,
        // the quote is skipped and every "[" after it counts as inside a text.
        { "deep nesting behind a stray first byte", "[\"\xF1\"," + std::string (65530, '[') },
        // The body ends in the first byte of a longer character.
        { "stray first byte at the end", R"({"version":"1.2.0"})" + std::string ("\xF1") },
        { "sequence cut short at the end", R"({"version":"1.2.0"})" + std::string ("\xE2\x82") },
        { "stray continuation byte", withText ("\x80") },
        { "overlong form", withText ("\xC0\xAF") },
        { "surrogate", withText ("\xED\xA0\x80") },
        { "beyond U+10FFFF", withText ("\xF4\x90\x80\x80") },
        { "white space that is a cut-short sequence", R"({"version":"1.2.0",)" + std::string ("\xE0\x89") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.set (json (c.body));
        // Keeps every body within the size limit, so a failure can only come from the encoding and
        // not from the size check.
        ASSERT_LE (c.body.size(), (size_t) UpdateChecker::maxReplyBytes);

        UpdateChecker fresh ("1.1.0", juce::String (server.checkUrl()), testTimeoutMs);
        const auto outcome = checkAndWait (fresh);
        ASSERT_TRUE (outcome.result.has_value());
        EXPECT_FALSE (outcome.result->succeeded);
        EXPECT_FALSE (outcome.result->updateAvailable);
        EXPECT_FALSE (fresh.isUpdateAvailable());
    }
}

TEST_F (UpdateCheckerTest, FailsWithinTheTimeOut)
{
    // The object is left open inside the url text, and endless keeps the body coming, so no
    // complete reply ever arrives.
    Reply endless = json (R"({"version":"9.0.0","url":"https://www.corvane.com/)");
    endless.endless = true;
    // The same never-ending body, sent in chunks every 100 ms instead of as fast as possible.
    Reply trickle = endless;
    trickle.chunkInterval = 100ms; // 640 bytes a second: fast enough for the transfer's own speed floor
    // The reply is held for 8 s, far past the 1 s time-out, so the check must give up rather than
    // wait.
    Reply slow = json (R"({"version":"9.0.0"})");
    slow.delay = 8s;
    // No status is set; only the header lines stream on without end.
    Reply endlessHead;
    endlessHead.endlessHeaders = true;
    endlessHead.chunkInterval = 20ms; // some 3 KB a second: header lines that never end

    struct Case
    {
        const char* name;
        std::optional<Reply> reply; // none: nothing listens
    };

    const Case cases[] = {
        { "endless body", endless },        { "endless trickle", trickle }, { "slow server", slow },
        { "endless headers", endlessHead }, { "no server", std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        std::string address;
        if (c.reply)
        {
            server.set (*c.reply);
            address = server.checkUrl();
        }
        else
        {
            // The same path on a port taken from unusedPort, so the failure is a refused
            // connection rather than a bad reply.
            address = "http://127.0.0.1:" + std::to_string (LocalHttpServer::unusedPort()) + "/nelvaro/latest-version";
        }

        UpdateChecker fresh ("1.1.0", juce::String (address), testTimeoutMs);
        const auto outcome = checkAndWait (fresh);
        // Reports how long the wait ran when no callback came within checkAndWait's limit.
        ASSERT_TRUE (outcome.result.has_value()) << "no result within " << outcome.elapsed.count() << " ms";
        EXPECT_FALSE (outcome.result->succeeded);
        EXPECT_FALSE (outcome.result->updateAvailable);
        // A failed check carries no version, even when the server began to send one.
        EXPECT_TRUE (outcome.result->latestVersion.isEmpty());
        EXPECT_FALSE (fresh.isUpdateAvailable());
        // The time-out rounded up to whole seconds by the transfer, plus slack for a loaded machine.
        EXPECT_LT (outcome.elapsed, 5s);
    }
}

TEST_F (UpdateCheckerTest, EachUsableReplyDecidesTheFlagAndAFailedCheckKeepsIt)
{
    // The checker starts out false. The steps trace 1.2.0 → true, 1.1.0 → false and 1.1.5 → true.
    // The 500 page and the array are failed checks, so both keep true. Then 1.0.0 → false, and
    // "not json" keeps false.
    const struct
    {
        Reply reply;
        bool flag;
    } steps[] = {
        { json (R"({"version":"1.2.0"})"), true },
        { json (R"({"version":"1.1.0"})"), false },
        { json (R"({"version":"1.1.5"})"), true },
        { json ("<html>busy</html>", 500), true },
        { json ("[]"), true },
        { json (R"({"version":"1.0.0"})"), false },
        { json ("not json"), false },
    };

    EXPECT_FALSE (checker.isUpdateAvailable());

    for (const auto& step : steps)
    {
        server.set (step.reply);
        // Reuses the fixture's checker, so the flag carries from each step into the next.
        ASSERT_TRUE (checkAndWait (checker).result.has_value());
        EXPECT_EQ (checker.isUpdateAvailable(), step.flag) << step.reply.body;
    }
}

TEST_F (UpdateCheckerTest, ChecksInFlightEachDeliverTheirOwnResultInTheOrderOfTheirReplies)
{
    // The first request is answered late, the second at once.
    std::atomic<int> count { 0 };
    // count is atomic because the handler and the test's loop below both read it. The first
    // request gets 2.0.0 and the second gets 1.0.0.
    LocalHttpServer ordered ([&count] (const std::string&, const std::string&) {
        Reply r = count++ == 0 ? json (R"({"version":"2.0.0"})") : json (R"({"version":"1.0.0"})");
        // The delay follows the body, so whichever request drew 2.0.0 (the first) is answered 400
        // ms late.
        if (r.body.find ("2.0.0") != std::string::npos)
            r.delay = 400ms;
        return r;
    });

    UpdateChecker twice ("1.1.0", juce::String (ordered.url ("/nelvaro/latest-version")), testTimeoutMs);
    auto order = std::make_shared<std::vector<juce::String>>();
    std::vector<bool> flagWhenCalled;

    twice.checkAsync ([order, &flagWhenCalled, &twice] (const UpdateChecker::Result& r) {
        order->push_back (r.latestVersion);
        flagWhenCalled.push_back (twice.isUpdateAvailable());
    });

    // Holds the second check back until the server has taken the first request, so the requests
    // reach it in a known order. This waits without running the message loop.
    while (count.load() == 0)
        juce::Thread::sleep (5);

    twice.checkAsync ([order, &flagWhenCalled, &twice] (const UpdateChecker::Result& r) {
        order->push_back (r.latestVersion);
        flagWhenCalled.push_back (twice.isUpdateAvailable());
    });

    const auto start = Clock::now();
    // Runs the message loop until both callbacks have run, or 20 s have passed.
    while (order->size() < 2 && Clock::now() - start < 20s)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    ASSERT_EQ (order->size(), 2u);
    // Results arrive in reply order, not request order: the undelayed second check (1.0.0) comes
    // first. The flag then reads false (1.0.0 is older than 1.1.0) and afterwards true, because
    // the 2.0.0 check's reply arrived last.
    EXPECT_EQ ((*order)[0], "1.0.0");
    EXPECT_EQ ((*order)[1], "2.0.0");
    // The flag is stored before the callback runs.
    EXPECT_EQ (flagWhenCalled, (std::vector<bool> { false, true }));
}

TEST_F (UpdateCheckerTest, ResultArrivesAfterTheCheckerIsGone)
{
    Reply late = json (R"({"version":"1.3.0","url":"https://www.corvane.com/"})");
    // The 200 ms delay keeps the request in flight while shortLived is destroyed at the end of the
    // block below.
    late.delay = 200ms;
    server.set (late);

    auto received = std::make_shared<std::optional<UpdateChecker::Result>>();
    {
        UpdateChecker shortLived ("1.1.0", juce::String (server.checkUrl()), testTimeoutMs);
        shortLived.checkAsync ([received] (const UpdateChecker::Result& r) { *received = r; });
    }

    const auto start = Clock::now();
    // The message loop runs only after the checker is gone, yet the callback must still arrive
    // with the late reply's values.
    while (! received->has_value() && Clock::now() - start < 20s)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    ASSERT_TRUE (received->has_value());
    EXPECT_TRUE ((*received)->updateAvailable);
    EXPECT_EQ ((*received)->latestVersion, "1.3.0");
}

// Whoever tears the message manager down shuts the workers down first: the
// checks in flight end at once, wherever in their request they are, and
// none posts anything from then on (the message manager may be gone by
// then), nor does a check asked for afterwards start.
TEST (UpdateCheckerShutdown, EndsTheChecksInFlightAtOnceAndNothingArrivesAfterIt)
{
    Reply held = json (R"({"version":"9.0.0"})");
    held.delay = 60s; // long past the shutdown and the check's own time-out
    Reply endlessBody = json (R"({"version":"9.0.0","url":"https://www.corvane.com/)");
    endlessBody.endless = true;
    endlessBody.chunkInterval = 100ms;
    Reply endlessHead;
    endlessHead.endlessHeaders = true;
    endlessHead.chunkInterval = 20ms;

    const struct
    {
        const char* name;
        Reply reply;
    } cases[] = {
        { "waiting for the reply", held },
        { "reading a body that never ends", endlessBody },
        { "reading a head that never ends", endlessHead },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A server of the case's own, so requests() counts only this case's two checks.
        UpdateServer server;
        server.set (c.reply);

        // Passed to the checker as its fourth argument, this object owns the threads doing its
        // checks. It lets the test stop and count them.
        UpdateCheckWorkers workers;
        UpdateChecker checker ("1.1.0", juce::String (server.checkUrl()), UpdateChecker::defaultTimeoutMs, workers);
        // Shared, because all three checkAsync calls hand the same counting callback.
        auto calls = std::make_shared<std::atomic<int>> (0);
        const auto count = [calls] (const UpdateChecker::Result&) { ++*calls; };

        checker.checkAsync (count);
        checker.checkAsync (count);

        // Both workers are inside their requests.
        const auto asked = Clock::now();
        // Sleeps without running the message loop until both requests have reached the server.
        while (server.server.requests().size() < 2 && Clock::now() - asked < 20s)
            std::this_thread::sleep_for (5ms);

        ASSERT_EQ (server.server.requests().size(), 2u);
        // A further 300 ms so both workers are well inside the held, endless-body or
        // endless-header state the case sets up.
        std::this_thread::sleep_for (300ms);
        EXPECT_EQ (workers.running(), 2);

        const auto start = Clock::now();
        // Returns true: every worker ended within the bound. The elapsed-time check below shows
        // they were cancelled rather than left to time out.
        EXPECT_TRUE (workers.shutDown (std::chrono::milliseconds (UpdateChecker::defaultTimeoutMs)));
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
        EXPECT_EQ (workers.running(), 0);
        // Cancelled, not waited for: the check's own time-out is 10 s.
        EXPECT_LT (tookMs, 3000);

        // A check asked for after the shutdown. The server still counts two requests and no worker
        // runs, so it never starts.
        checker.checkAsync (count);
        // Half a second of message loop, so anything posted by the cancelled or the late check
        // would arrive and be counted.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
        EXPECT_EQ (calls->load(), 0);
        EXPECT_EQ (server.server.requests().size(), 2u);
        EXPECT_EQ (workers.running(), 0);
    }
}

// Cancelling a connection waits for the name lookup in progress, which a
// name server that never answers holds for ten seconds here: stop hands the
// cancel to a thread of its own and returns at once, a bounded shutDown gives
// up on the worker, and the worker posts nothing when the lookup ends.
TEST (UpdateCheckerShutdown, StopReturnsAtOnceWhileANameLookupHangs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a name server on port 53 and a resolver configuration of the test's own";

    // A folder for the silent name server's files, deleted with the TempFolder.
    nelvaro::test::TempFolder folder;
    nelvaro::test::SilentNameServer names (folder.dir);
    ASSERT_TRUE (names.active());
    auto calls = std::make_shared<std::atomic<int>> (0);

    {
        UpdateCheckWorkers workers;
        // A host name under .test, which only the silent name server is asked to resolve. The
        // check stays in its lookup.
        UpdateChecker checker ("1.1.0", "http://updates.nelvaro.test/nelvaro/latest-version",
                               UpdateChecker::defaultTimeoutMs, workers);
        checker.checkAsync ([calls] (const UpdateChecker::Result&) { ++*calls; });

        const auto asked = Clock::now();
        // Waits for the lookup to reach the name server before anything is stopped.
        while (names.queries() == 0 && Clock::now() - asked < 20s)
            std::this_thread::sleep_for (5ms);

        ASSERT_GT (names.queries(), 0);
        std::this_thread::sleep_for (300ms);

        const auto start = Clock::now();
        // Must return within a second even though the lookup goes on.
        workers.stop();
        EXPECT_LT (Clock::now() - start, 1s);
        // The bounded shutDown gives up after 200 ms and returns false, and the worker is still
        // counted as running.
        EXPECT_FALSE (workers.shutDown (200ms));
        EXPECT_EQ (workers.running(), 1);

        // The workers' end waits for the lookup.
    }

    // By now the workers object has been destroyed at the end of the block. The loop runs so that
    // a post made when the lookup ended would be counted.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_EQ (calls->load(), 0);
}

TEST (UpdateCheckerShutdown, WithNothingInFlightReturnsAtOnce)
{
    // Outlives the checker and its server, so the shutdown below finds only a check that has
    // already finished.
    UpdateCheckWorkers workers;

    {
        // A check that has ended before the shutdown.
        UpdateServer server;
        server.set (json (R"({"version":"1.2.0"})"));
        UpdateChecker checker ("1.1.0", juce::String (server.checkUrl()), testTimeoutMs, workers);
        ASSERT_TRUE (checkAndWait (checker).result.has_value());
    }

    const auto start = Clock::now();
    // Returns true, and quickly, because no worker is left inside a request.
    EXPECT_TRUE (workers.shutDown (std::chrono::milliseconds (UpdateChecker::defaultTimeoutMs)));
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count(), 1000);
    EXPECT_EQ (workers.running(), 0);
}

TEST (UpdateCheckerRedirects, AreFollowedOnlyToWebAddresses)
{
    // Requests to /hop/<n> of <total> are sent on to the next hop; the last
    // one answers. Another server (another host:port) answers at once.
    LocalHttpServer elsewhere ([] (const std::string&, const std::string&) { return json (R"({"version":"4.0.0"})"); });
    // The host and port of the second server. Redirects there go to another host:port.
    const std::string other = "127.0.0.1:" + std::to_string (elsewhere.port());

    // Guards firstLocation, which the loop sets and the handler reads for each first request.
    std::mutex lock;
    std::string firstLocation;
    LocalHttpServer server ([&] (const std::string&, const std::string& target) {
        std::lock_guard<std::mutex> guard (lock);
        // Any target that none of the branches matches gets a 302 with no Location header at all.
        Reply r = json ("", 302);

        // The check's own address is sent to the case's location, which may be relative,
        // scheme-relative, absolute or empty.
        if (target == "/nelvaro/latest-version")
            r.headers = { "Location: " + firstLocation };
        else if (target.rfind ("/nelvaro/moved", 0) == 0)
            r = json (R"({"version":"3.0.0"})");
        else if (target == "/hop/0")
            r = json (R"({"version":"5.0.0"})");
        else if (target.rfind ("/hop/", 0) == 0)
            r.headers = { "Location: /hop/" + std::to_string (std::stoi (target.substr (5)) - 1) };

        return r;
    });

    const struct
    {
        // The relative "moved" resolves against the directory of "/nelvaro/latest-version", giving
        // "/nelvaro/moved". The "//" form keeps plain http, the scheme of the first request.
        std::string location;
        const char* version; // empty: the check fails
    } cases[] = {
        { "moved", "3.0.0" },
        { "/nelvaro/moved", "3.0.0" },
        { "/nelvaro/moved?from=1.1.0&os=a+b%2Fc", "3.0.0" },
        { server.url ("/nelvaro/moved"), "3.0.0" },
        { "http://" + other + "/v", "4.0.0" },
        { "//" + other + "/v", "4.0.0" },
        { "/hop/4", "5.0.0" }, // five redirects in all
        { "/hop/5", "" },      // six
        { "ftp://" + other + "/v", "" },
        { "ftps://" + other + "/v", "" },
        { "file:///etc/passwd", "" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.location);
        {
            std::lock_guard<std::mutex> guard (lock);
            firstLocation = c.location;
        }

        // Counts the other server's connections before the check, so an ftp case that reached it
        // would show up as a rise.
        const int elsewhereBefore = elsewhere.connections();
        UpdateChecker checker ("1.1.0", juce::String (server.url ("/nelvaro/latest-version")), testTimeoutMs);
        const auto outcome = checkAndWait (checker);
        ASSERT_TRUE (outcome.result.has_value());
        // A non-empty expected version means the check must succeed.
        EXPECT_EQ (outcome.result->succeeded, *c.version != 0);
        EXPECT_EQ (outcome.result->latestVersion, juce::String (c.version));

        // Nothing but a web address is ever contacted.
        if (c.location.find ("ftp") == 0)
            EXPECT_EQ (elsewhere.connections(), elsewhereBefore);
    }

    // A target's query is asked as the server gave it.
    const auto asked = server.requests();
    // The query reached the server as written: '+' and "%2F" were neither decoded nor re-encoded
    // along the way.
    EXPECT_NE (std::find (asked.begin(), asked.end(), "GET /nelvaro/moved?from=1.1.0&os=a+b%2Fc"), asked.end());
}

TEST (UpdateCheckerRedirects, LeadOnlyToWebPagesAndNeverFromSecureToPlain)
{
    const struct
    {
        // from is the address that was asked and location the header's value. target is what
        // redirectTarget returns, or "" when the redirect is not followed.
        const char* from;
        const char* location;
        const char* target; // empty: not followed
    } cases[] = {
        { "https://a.com/x/y?q=1#f", "/z", "https://a.com/z" },
        { "https://a.com/x/y?q=1#f", "z?v=2", "https://a.com/x/z?v=2" },
        { "https://a.com/x/y", " /z\r", "https://a.com/z" },
        { "https://a.com", "z", "https://a.com/z" },
        { "http://u@a.com:8080/x/", "y", "http://u@a.com:8080/x/y" },
        { "https://a.com/x", "//b.com/v", "https://b.com/v" },
        { "https://a.com/x", "https://b.com/v", "https://b.com/v" },
        { "HTTPS://a.com/x", "HTTPS://b.com/v", "HTTPS://b.com/v" },
        { "http://a.com/x", "https://b.com/v", "https://b.com/v" },
        { "http://a.com/x", "http://b.com/v", "http://b.com/v" },
        { "https://a.com/x", "http://a.com/x", "" },
        { "https://a.com/x", "HTTP://a.com/x", "" },
        { "https://a.com/x", "ftp://a.com/v", "" },
        { "http://a.com/x", "ftps://a.com/v", "" },
        { "https://a.com/x", "file:///etc/passwd", "" },
        { "https://a.com/x", "javascript:alert(1)", "" },
        { "https://a.com/x", "https://b.com/a b", "" },
        { "https://a.com/x", "https://", "" },
        { "https://a.com/x", "", "" },
        { "ftp://a.com/x", "/v", "" },
    };

    // A relative location replaces the last path segment of from and drops its query and fragment,
    // so "/x/y?q=1#f" with "z?v=2" gives "/x/z?v=2". Surrounding blanks are trimmed, and user and
    // port are kept. A lower scheme, compared in any case, and a from that is not http or https
    // both give "".
    for (const auto& c : cases)
        EXPECT_EQ (UpdateChecker::redirectTarget (c.from, c.location), juce::String (c.target))
            << c.from << " -> " << c.location;
}

TEST (UpdateCheckerAddress, OnlyAsksWebAddresses)
{
    // A file holding a good reply is never read as one.
    const nelvaro::test::TempFolder dir ("nelvaro_update_file");
    // A file holding a reply that would succeed if it were ever read.
    const auto reply = dir.file ("latest-version");
    ASSERT_TRUE (reply.replaceWithText (R"({"version":"9.0.0"})"));

    // The file as a file URL, as a bare path, and an ftp address. Each must fail without the
    // contents being read as a reply.
    for (const auto& address :
         { juce::URL (reply).toString (false), reply.getFullPathName(), juce::String ("ftp://127.0.0.1/x") })
    {
        SCOPED_TRACE (address);
        UpdateChecker checker ("1.1.0", address, testTimeoutMs);
        const auto outcome = checkAndWait (checker);
        ASSERT_TRUE (outcome.result.has_value());
        EXPECT_FALSE (outcome.result->succeeded);
    }
}

TEST (UpdateCheckerAddress, MakersAddressIsItsHostOverHttps)
{
    // The built-in address must be https, with the fixed path and no query parameters, and must
    // pass the checker's own web-page test.
    const auto url = juce::URL (UpdateChecker::makerCheckUrl());
    EXPECT_EQ (url.getScheme(), "https");
    EXPECT_EQ (url.getSubPath(), "nelvaro/latest-version");
    EXPECT_TRUE (url.getDomain().isNotEmpty());
    EXPECT_TRUE (url.getParameterNames().isEmpty());
    EXPECT_TRUE (UpdateChecker::isWebPageUrl (url.toString (true)));
}

// parseVersion always gives three parts. A missing part is 0 and a part with no leading digits is
// 0, so "v1" is 0. Blanks and a sign may come before the digits, anything after them is ignored,
// and a fourth part is dropped. Too large a number stops at 2147483647, the largest int.
TEST (UpdateCheckerVersion, ParsesThreeIntegers)
{
    const struct
    {
        const char* text;
        std::array<int, 3> parts;
    } cases[] = {
        { "1.1.0", { 1, 1, 0 } },
        { "2", { 2, 0, 0 } },
        { "1.10.3-beta", { 1, 10, 3 } },
        { "v1.2.3", { 0, 2, 3 } },
        { "", { 0, 0, 0 } },
        { "1..3", { 1, 0, 3 } },
        { " 4. +5.-6", { 4, 5, -6 } },
        { "1.2.3.4", { 1, 2, 3 } },
        { "2.0.0-rc1", { 2, 0, 0 } },
        { "99999999999.1.1", { 2147483647, 1, 1 } },
        { "abc", { 0, 0, 0 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateChecker::parseVersion (c.text), c.parts) << '"' << c.text << '"';
}

// Accepts only http or https in any case, with a non-empty host that may be a bracketed IPv6
// address with a user and a port. Percent escapes pass. Blanks, quotes, backticks, control
// characters and non-ASCII bytes are each rejected.
TEST (UpdateCheckerVersion, OpensOnlyAbsoluteWebPages)
{
    const struct
    {
        const char* text;
        bool ok;
    } cases[] = {
        { "https://www.corvane.com/download", true },
        { "http://www.corvane.com", true },
        { "HTTPS://WWW.CORVANE.COM/Nelvaro?v=1.2&os=linux#x", true },
        { "https://user@host.example:8443/a%20b", true },
        { "https://[::1]:8080/", true },
        { "", false },
        { "https://", false },
        { "https:///path", false },
        { "https://:80/", false },
        { "https//www.corvane.com", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "mailto:a@b.c", false },
        { "/usr/bin/xterm", false },
        { "xterm", false },
        { "www.corvane.com", false },
        { "https://a.com/x y", false },
        { "https://a.com/\"$(id)\"", false },
        { "https://a.com/`id`", false },
        { "https://a.com/\n", false },
        { "https://a.com/\xc3\xa9", false },
    };

    // The text is read as UTF-8, so the last case reaches the check as one non-ASCII character.
    for (const auto& c : cases)
        EXPECT_EQ (UpdateChecker::isWebPageUrl (juce::String::fromUTF8 (c.text)), c.ok) << '"' << c.text << '"';
}
