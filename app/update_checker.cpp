#include "app/update_checker.h"

#include "app/maker.h"
#include "platform/crash_signals.h"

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

// Whether the JSON text, given as the reply's raw bytes, nests arrays and
// objects no deeper than maxDepth. The framework's parser descends once per
// level on the calling thread's stack, so a reply of nothing but "[" would
// overflow it long before the size limit. Every character that decides the
// nesting (brackets, braces, quotes, backslash) is ASCII, and a byte below
// 0x80 is never part of a longer UTF-8 sequence, so counting bytes sees each
// of them exactly where the parser does, whatever invalid UTF-8 lies between.
// Strings are skipped as the parser reads them (either quote, backslash
// escapes), so this depth is never below the one the parser reaches.
bool nestsNoDeeperThan (const juce::MemoryBlock& text, int maxDepth)
{
    const auto* bytes = static_cast<const unsigned char*> (text.getData());
    const auto size = text.getSize();
    int depth = 0;
    unsigned char quote = 0;

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = bytes[i];

        if (quote != 0)
        {
            if (c == '\\')
                ++i; // the escaped byte
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
    }

    return true;
}

// Whether bytes are well-formed UTF-8: no stray continuation byte, no
// sequence cut short or longer than needed, no surrogate and nothing beyond
// U+10FFFF. The framework's text classes step over a multi-byte character by
// its first byte alone, so text that is not UTF-8 could make its parser step
// past the end of the reply.
bool isValidUtf8 (const unsigned char* bytes, size_t size)
{
    for (size_t i = 0; i < size;)
    {
        const auto lead = bytes[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // A continuation byte, the lead of an overlong pair or of a value
        // beyond U+10FFFF cannot start a character.
        if (lead < 0xc2 || lead > 0xf4)
            return false;

        const size_t extra = lead >= 0xf0 ? 3 : (lead >= 0xe0 ? 2 : 1);
        juce::uint32 value = lead & (0x3fu >> extra);

        if (size - i <= extra)
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;

            value = (value << 6) | (bytes[i + k] & 0x3fu);
        }

        constexpr juce::uint32 smallest[] = { 0, 0x80, 0x800, 0x10000 };

        if (value < smallest[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

// The reply's text, when its bytes are UTF-8, without a leading byte-order
// mark (which the framework's parser would take for the first character).
std::optional<juce::String> replyText (const juce::MemoryBlock& body)
{
    const auto* bytes = static_cast<const unsigned char*> (body.getData());
    auto size = body.getSize();

    if (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf)
    {
        bytes += 3;
        size -= 3;
    }

    if (! isValidUtf8 (bytes, size))
        return {};

    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);
}

// The length of "https://" or "http://" at the start of text (any case), else 0.
int webSchemeLength (const juce::String& text)
{
    if (text.startsWithIgnoreCase ("https://"))
        return 8;

    if (text.startsWithIgnoreCase ("http://"))
        return 7;

    return 0;
}

// What follows the scheme of a web URL up to its path, query or fragment:
// any user part, the host and any port.
juce::String authorityOf (const juce::String& url, int schemeLength)
{
    return url.substring (schemeLength)
        .upToFirstOccurrenceOf ("/", false, false)
        .upToFirstOccurrenceOf ("?", false, false)
        .upToFirstOccurrenceOf ("#", false, false);
}

// Whether a reference starts with a scheme ("ftp:", "javascript:") rather
// than a relative path.
bool hasScheme (const juce::String& reference)
{
    const auto colon = reference.indexOfChar (':');

    if (colon <= 0 || ! juce::CharacterFunctions::isLetter (reference[0]))
        return false;

    for (int i = 1; i < colon; ++i)
        if (! (juce::CharacterFunctions::isLetterOrDigit (reference[i]) || reference[i] == '+' || reference[i] == '-'
               || reference[i] == '.'))
            return false;

    return true;
}

bool isRedirect (int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The reply's body, when the host answered in time with a 2xx status and a
// body of at most maxReplyBytes that ended within the time-out; else nothing.
std::optional<juce::MemoryBlock> fetchReply (const juce::String& checkUrl, int timeoutMs,
                                             UpdateCheckWorkers::Worker& worker)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    // Only web addresses: the framework would read a file: URL from the disk.
    if (! UpdateChecker::isWebPageUrl (checkUrl))
        return {};

    auto address = checkUrl;

    // Redirects are followed here, not by the transfer itself, which would
    // follow one to ftp: (whose "226" reads as a 2xx status) or from https:
    // down to http:.
    for (int redirects = 0;; ++redirects)
    {
        const auto remainingMs =
            std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();

        if (remainingMs <= 0)
            return {};

        // As given: parsing would re-escape the query of a redirect target.
        juce::WebInputStream stream (juce::URL::createWithoutParsing (address), false);
        stream.withConnectionTimeout ((int) remainingMs).withNumRedirectsToFollow (0);

        // A shutdown cancels the connection while it is made.
        if (! worker.connect (stream) || Clock::now() > deadline)
            return {};

        const int status = stream.getStatusCode();

        if (isRedirect (status))
        {
            if (redirects == UpdateChecker::maxRedirects)
                return {};

            address = UpdateChecker::redirectTarget (address, stream.getResponseHeaders()["Location"]);

            if (address.isEmpty())
                return {};

            continue;
        }

        if (status < 200 || status > 299)
            return {};

        // Small reads, so that a body that trickles in forever is noticed soon
        // after the deadline or a shutdown (the framework's read waits until
        // its buffer is full).
        juce::MemoryBlock body;
        char buffer[64];

        while (! stream.isExhausted())
        {
            if (Clock::now() > deadline || worker.stopRequested())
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

        return body;
    }
}

// What one check found out, worked out on the worker thread.
UpdateChecker::Result runCheck (const juce::String& address, int timeoutMs, const juce::String& currentVersion,
                                UpdateCheckWorkers::Worker& worker)
{
    const auto body = fetchReply (address, timeoutMs, worker);

    if (! body)
        return {};

    const auto text = replyText (*body);

    if (! text || ! nestsNoDeeperThan (*body, UpdateChecker::maxReplyDepth))
        return {};

    const auto reply = juce::JSON::parse (*text);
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

UpdateChecker::UpdateChecker (const juce::String& version, const juce::String& url, int timeout,
                              UpdateCheckWorkers& checkWorkers)
    : currentVersion (version),
      checkUrl (url),
      timeoutMs (timeout),
      workers (checkWorkers),
      state (std::make_shared<State>())
{
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::checkAsync (std::function<void (const Result&)> callback)
{
    jassert (callback != nullptr);

    auto task = [state = state, version = currentVersion, address = checkUrl, timeout = timeoutMs,
                 callback = std::move (callback)] (UpdateCheckWorkers::Worker& worker) mutable {
        // The reply is parsed by a recursive parser: a stack overflow here
        // still leaves the crash log.
        const CrashSignalStack signalStack;
        const auto result = runCheck (address, timeout, version, worker);

        // Nothing is posted once shutdown has begun.
        worker.post ([state = std::move (state), callback = std::move (callback), result] {
            // Only a usable reply changes the flag: a failed check keeps what
            // the last good one found.
            if (result.succeeded)
                state->updateAvailable = result.updateAvailable;

            callback (result);
        });
    };

    // A thread of the standard library. The framework's self-deleting thread
    // (Thread::launch) can delete its start lock while the starting thread is
    // still releasing it, when the task ends quickly. No thread, or workers
    // already stopped: no callback follows.
    workers.start (std::move (task));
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
    const int schemeLength = webSchemeLength (text);

    if (schemeLength == 0)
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
    const auto host = authorityOf (text, schemeLength).fromLastOccurrenceOf ("@", false, false);

    return host.isNotEmpty() && ! host.startsWithChar (':');
}

juce::String UpdateChecker::redirectTarget (const juce::String& from, const juce::String& location)
{
    const int schemeLength = webSchemeLength (from);
    const auto place = location.trim();

    if (schemeLength == 0 || place.isEmpty())
        return {};

    const auto scheme = from.substring (0, schemeLength - 3); // without "://"
    const auto origin = scheme + "://" + authorityOf (from, schemeLength);
    juce::String target;

    if (place.startsWith ("//"))
    {
        target = scheme + ":" + place;
    }
    else if (place.startsWithChar ('/'))
    {
        target = origin + place;
    }
    else if (hasScheme (place))
    {
        target = place;
    }
    else
    {
        // Relative to the folder of the current path.
        const auto path = from.substring (origin.length())
                              .upToFirstOccurrenceOf ("?", false, false)
                              .upToFirstOccurrenceOf ("#", false, false);
        target = origin + path.upToLastOccurrenceOf ("/", true, false).paddedLeft ('/', 1) + place;
    }

    // Only to web pages, and never from a secure address to a plain one.
    if (! isWebPageUrl (target) || (schemeLength == 8 && webSchemeLength (target) != 8))
        return {};

    return target;
}
