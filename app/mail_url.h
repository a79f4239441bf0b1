#pragma once

#include "app/maker.h"

#include <juce_core/juce_core.h>

// The support mail and the crash-report mail go to supportMailbox (app/maker.h).

/** Text escaped as a URL parameter: ASCII letters, digits, "_-.~" and the two
    parentheses stay; every other byte of the text's UTF-8 form becomes "%" and
    two upper-case hexadecimal digits (a blank %20, CR LF %0D%0A). */
juce::String escapeUrlParameter (const juce::String& text);

/** "mailto:" and the support mailbox, with the subject "Nelvaro v<version>
    <subjectSuffix>" (suffix escaped), and no body. */
juce::String supportMailUrl (const juce::String& subjectSuffix);

/** The crash-report mail: subject suffix "Crash Report", and a body of the
    first 500 characters of the crash log's content, escaped ("&body=" alone
    when the content is empty). */
juce::String crashReportMailUrl (const juce::String& crashLogContent);
