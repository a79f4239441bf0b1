#pragma once

#include "app/update_check_workers.h"

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <memory>

/** Asks the maker's web host which version of the application is the newest
    and reports the outcome on the message thread.

    Each check runs on a short-lived thread of its own that nothing waits for
    while the application runs (UpdateCheckWorkers keeps these threads, so
    that shutdown can cancel them and wait for their end before the framework
    goes); it performs one GET of the check URL and reads a JSON object with
    the string properties "version" (major.minor.patch) and "url" (the page the
    newest version is downloaded from). Only a small shared State outlives the
    checker while checks are in flight.

    Up to maxRedirects redirects are followed, each only to an http or https
    address and never from https down to http.

    A check fails when no reply arrives within the time-out (no connection,
    refused, too slow), when the status is not 2xx, when a redirect leads
    elsewhere or one too many, when the body is larger than maxReplyBytes or
    does not end within the time-out, when it is not UTF-8 (a leading
    byte-order mark is allowed), when it is not a JSON object (or nests deeper
    than maxReplyDepth), or when the object names no version. A failed check
    delivers a default Result (succeeded false) and leaves State alone. */
class UpdateChecker
{
public:
    struct State
    {
        /** Written and read on the message thread only. */
        bool updateAvailable = false;
    };

    struct Result
    {
        /** True when a usable reply arrived; a default Result is a failed check. */
        bool succeeded = false;
        /** The reply names a newer version than the running one. */
        bool updateAvailable = false;
        /** The reply's "version" text. */
        juce::String latestVersion;
        /** The reply's "url" when it is an absolute http or https URL; else empty. */
        juce::String downloadUrl;
    };

    static constexpr int defaultTimeoutMs = 10000;
    static constexpr int maxReplyBytes = 64 * 1024;
    static constexpr int maxReplyDepth = 32;
    static constexpr int maxRedirects = 5;

    /** The maker's host over HTTPS with the path "/nelvaro/latest-version". */
    static juce::String makerCheckUrl();

    /** The URL that the application's checks ask: makerCheckUrl, unless the
        environment variable NELVARO_UPDATE_URL, read once per process, names
        another (the tests point the application at a server of their own
        this way). */
    static juce::String defaultCheckUrl();

    /** currentVersion is the running version; checkUrl the address each check
        asks (it must be an http or https URL, or every check fails); timeoutMs
        bounds the connection and the whole reply; workers runs the checks'
        threads. */
    explicit UpdateChecker (const juce::String& currentVersion, const juce::String& checkUrl = defaultCheckUrl(),
                            int timeoutMs = defaultTimeoutMs,
                            UpdateCheckWorkers& workers = UpdateCheckWorkers::instance());

    /** Checks in flight go on to their end. */
    ~UpdateChecker();

    /** Starts a check and returns at once (message thread). The callback is
        called once on the message thread with the outcome, after a usable
        reply has been stored in State. If no thread can be started, or once
        the workers have been stopped (shutdown), no callback follows: a check
        in flight at the stop ends without one. */
    void checkAsync (std::function<void (const Result&)> callback);

    /** Whether the last check with a usable reply named a newer version (message thread). */
    bool isUpdateAvailable() const;

    /** Major, minor and patch of a version text: the first three "."-separated
        tokens read as integers the way atoi reads them; missing ones give 0. */
    static std::array<int, 3> parseVersion (const juce::String& text);

    /** Whether a page address may be handed to the web browser: an absolute
        http or https URL with a host and no blanks or control characters. */
    static bool isWebPageUrl (const juce::String& text);

    /** Where a redirect from the address from to location leads: location
        resolved against from (absolute, "//host/...", "/path" or a path
        relative to from's folder). Empty when it may not be followed: it is
        no http or https address, or it leads from https to http. */
    static juce::String redirectTarget (const juce::String& from, const juce::String& location);

private:
    juce::String currentVersion;
    juce::String checkUrl;
    int timeoutMs;
    UpdateCheckWorkers& workers;
    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateChecker)
};
