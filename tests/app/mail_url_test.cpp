/*
 * Checks that escapeUrlParameter leaves letters, digits and _-.~() as they are and writes every
 * other UTF-8 byte as an upper-case %XX. Crash-report URLs join a fixed mailto prefix with the
 * escaped log, cut to its first 500 characters before escaping. Support URLs put the given text,
 * escaped, after the version in the subject and carry no body.
 */
#include "app/mail_url.h"

#include <gtest/gtest.h>

namespace
{
juce::String utf8 (const char* text)
{
    // Reads the literal's bytes as UTF-8, so the non-ASCII sequences become whole characters
    // before escaping.
    return juce::String (juce::CharPointer_UTF8 (text));
}
} // namespace

TEST (MailUrl, EscapesEveryByteButLettersDigitsAndAFewMarks)
{
    const struct
    {
        juce::String text;
        const char* escaped;
    } cases[] = {
        { "AZaz09_-.~()", "AZaz09_-.~()" },
        { "a b", "a%20b" },
        { "Nelvaro v1.1.0\r\nOS: Debian GNU/Linux 12 (bookworm)\r\nCRASH DETECTED\r\n",
          "Nelvaro%20v1.1.0%0D%0AOS%3A%20Debian%20GNU%2FLinux%2012%20(bookworm)%0D%0ACRASH%20DETECTED%0D%0A" },
        { "C:\\Users\\Some One\\crash.log", "C%3A%5CUsers%5CSome%20One%5Ccrash.log" },
        { utf8 ("/home/j\xc3\xb6rg/\xe2\x82\xac/\xf0\x9f\x98\x80"), "%2Fhome%2Fj%C3%B6rg%2F%E2%82%AC%2F%F0%9F%98%80" },
        { "&=?#%+@*!'$,;:\"<>[]{}|^`", "%26%3D%3F%23%25%2B%40%2A%21%27%24%2C%3B%3A%22%3C%3E%5B%5D%7B%7D%7C%5E%60" },
        { "\t", "%09" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (escapeUrlParameter (c.text), juce::String (c.escaped)) << c.text;
}

TEST (MailUrl, CrashReportCarriesTheFirst500CharactersOfTheLog)
{
    const juce::String prefix = "mailto:support@corvane.com?subject=Nelvaro%20v1.1.0%20Crash%20Report&body=";

    EXPECT_EQ (crashReportMailUrl ("Nelvaro v1.1.0\r\nOS: Unknown OS\r\nCRASH DETECTED\r\n"),
               prefix + "Nelvaro%20v1.1.0%0D%0AOS%3A%20Unknown%20OS%0D%0ACRASH%20DETECTED%0D%0A");

    // An unreadable or empty log: the URL ends with "&body=".
    EXPECT_EQ (crashReportMailUrl ({}), prefix);

    // Characters, not bytes, are counted; what follows them is left out.
    EXPECT_EQ (crashReportMailUrl (juce::String::repeatedString ("x", 500) + "tail"),
               prefix + juce::String::repeatedString ("x", 500));
    // 600 two-byte characters are cut to 500 characters, which escape to 500 copies of "%C3%A9".
    // This shows the cut counts characters, not bytes.
    EXPECT_EQ (crashReportMailUrl (juce::String::repeatedString (utf8 ("\xc3\xa9"), 600)),
               prefix + juce::String::repeatedString ("%C3%A9", 500));
    // 200 × "a b" is 600 characters. The first 500 are 166 full copies (498 characters) plus "a ",
    // which escapes to "a%20".
    EXPECT_EQ (crashReportMailUrl (juce::String::repeatedString ("a b", 200)),
               prefix + juce::String::repeatedString ("a%20b", 166) + "a%20");
}

TEST (MailUrl, SupportMailHasTheSubjectAndNoBody)
{
    // The argument is escaped into the subject after the version, and no body parameter follows.
    EXPECT_EQ (supportMailUrl ("Support"), "mailto:support@corvane.com?subject=Nelvaro%20v1.1.0%20Support");
}
