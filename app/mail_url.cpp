/*
 * Builds mailto URLs for the support mailbox from the application's name and version, and escapes
 * the subject and the crash-log body as URL parameters.
 */
#include "app/mail_url.h"

#include "app/version.h"

juce::String escapeUrlParameter (const juce::String& text)
{
    return juce::URL::addEscapeChars (text, true, true);
}

juce::String supportMailUrl (const juce::String& subjectSuffix)
{
    return juce::String ("mailto:") + supportMailbox + "?subject="
           + escapeUrlParameter (juce::String (applicationName) + " v" + applicationVersion + " " + subjectSuffix);
}

juce::String crashReportMailUrl (const juce::String& crashLogContent)
{
    return supportMailUrl ("Crash Report") + "&body=" + escapeUrlParameter (crashLogContent.substring (0, 500));
}
