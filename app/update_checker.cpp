#include "app/update_checker.h"

#include "app/maker.h"
#include "platform/crash_signals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

namespace
{
constexpr const char* latestVersionPath = "/nelvaro/latest-version";

// Reads a token the way atoi does (leading white space, an optional sign,
// then digits), but clamps instead of overflowing.
int readInteger (const juce::String& token)
{
    errno = 0;
    const long value = std::strtol (token.toRawUTF8(), nullptr, 10);
    return (int) juce::jlimit ((long) INT_MIN, (long) INT_MAX, value);
}

// The reply's body, when the host answered in time with a 2xx status and a
// body of at most maxReplyBytes that ended within the time-out; else nothing.
std::optional<juce::String> fetchReply (const juce::String& address, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    // Only web addresses: the framework would read a file: URL from the disk.
    if (! UpdateChecker::isWebPageUrl (address))
        return {};

    juce::WebInputStream stream (juce::URL (address), false);
    stream.withConnectionTimeout (timeoutMs);

    if (! stream.connect (nullptr) || Clock::now() > deadline)
        return {};

    const int status = stream.getStatusCode();

    if (status < 200 || status > 299)
        return {};

    // Small reads, so that a body that trickles in forever is noticed soon
    // after the deadline (the framework's read waits until its buffer is full).
    juce::MemoryBlock body;
    char buffer[64];

    while (! stream.isExhausted())
    {
        if (Clock::now() > deadline)
            return {};

        const int n = stream.read (buffer, (int) sizeof (buffer));

        if (n <= 0)
            break;

        body.append (buffer, (size_t) n);

        if (body.getSize() > (size_t) UpdateChecker::maxReplyBytes)
            return {};
    }

    if (stream.isError() || Clock::now() > deadline)
        return {};

    return juce::String::fromUTF8 (static_cast<const char*> (body.getData()), (int) body.getSize());
}

// What one check found out, worked out on the worker thread.
UpdateChecker::Result runCheck (const juce::String& address, int timeoutMs, const juce::String& currentVersion)
{
    const auto body = fetchReply (address, timeoutMs);

    if (! body)
        return {};

    const auto reply = juce::JSON::parse (*body);
    auto* object = reply.getDynamicObject();

    if (object == nullptr)
        return {};

    const auto latest = object->getProperty ("version").toString();

    // A reply that names no version answers nothing.
    if (latest.trim().isEmpty())
        return {};

    UpdateChecker::Result result;
    result.succeeded = true;
    result.latestVersion = latest;

    const auto url = object->getProperty ("url").toString();
    result.downloadUrl = UpdateChecker::isWebPageUrl (url) ? url : juce::String();

    // Compared as major, then minor, then patch.
    result.updateAvailable = UpdateChecker::parseVersion (latest) > UpdateChecker::parseVersion (currentVersion);
    return result;
}
} // namespace

juce::String UpdateChecker::makerCheckUrl()
{
    return "https://" + juce::String (makerWebHost) + latestVersionPath;
}

juce::String UpdateChecker::defaultCheckUrl()
{
    static const juce::String url = [] {
        const auto configured = juce::SystemStats::getEnvironmentVariable ("NELVARO_UPDATE_URL", {});
        return configured.isNotEmpty() ? configured : makerCheckUrl();
    }();

    return url;
}

UpdateChecker::UpdateChecker (const juce::String& version, const juce::String& url, int timeout)
    : currentVersion (version),
      checkUrl (url),
      timeoutMs (timeout),
      state (std::make_shared<State>())
{
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::checkAsync (std::function<void (const Result&)> callback)
{
    jassert (callback != nullptr);

    juce::Thread::launch ([state = state, version = currentVersion, address = checkUrl, timeout = timeoutMs,
                           callback = std::move (callback)]() mutable {
        // The reply is parsed by a recursive parser: a stack overflow here
        // still leaves the crash log.
        const CrashSignalStack signalStack;
        const auto result = runCheck (address, timeout, version);

        juce::MessageManager::callAsync ([state = std::move (state), callback = std::move (callback), result] {
            // Only a usable reply changes the flag: a failed check keeps what
            // the last good one found.
            if (result.succeeded)
                state->updateAvailable = result.updateAvailable;

            callback (result);
        });
    });
}

bool UpdateChecker::isUpdateAvailable() const
{
    return state->updateAvailable;
}

std::array<int, 3> UpdateChecker::parseVersion (const juce::String& text)
{
    const auto tokens = juce::StringArray::fromTokens (text, ".", "");
    std::array<int, 3> parts { 0, 0, 0 };

    for (int i = 0; i < 3 && i < tokens.size(); ++i)
        parts[(size_t) i] = readInteger (tokens[i]);

    return parts;
}

bool UpdateChecker::isWebPageUrl (const juce::String& text)
{
    const auto lower = text.toLowerCase();
    int schemeLength = 0;

    if (lower.startsWith ("https://"))
        schemeLength = 8;
    else if (lower.startsWith ("http://"))
        schemeLength = 7;
    else
        return false;

    // Only the characters a URL may hold: letters, digits, the reserved and
    // unreserved marks and percent escapes; no blanks, quotes or controls.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (! (juce::CharacterFunctions::isLetterOrDigit (c) && c < 0x80)
            && juce::String ("-._~:/?#[]@!$&'()*+,;=%").indexOfChar (c) < 0)
            return false;
    }

    // A host must follow the scheme (after any user part, before any port).
    const auto rest = text.substring (schemeLength);
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false)
                               .upToFirstOccurrenceOf ("?", false, false)
                               .upToFirstOccurrenceOf ("#", false, false);
    const auto host = authority.fromLastOccurrenceOf ("@", false, false);

    return host.isNotEmpty() && ! host.startsWithChar (':');
}
