#pragma once

#include <juce_core/juce_core.h>

/** The per-user folder for application data, by the XDG base-directory
    convention: $XDG_DATA_HOME when it holds an absolute path, else
    ~/.local/share (the home folder from $HOME, else from the user database).
    An empty juce::File when neither gives an absolute path. The folder is not
    created. */
juce::File userDataFolder();

/** The user's runtime folder, $XDG_RUNTIME_DIR, when it holds an absolute
    path of a folder that belongs to this user and that nobody else may write
    to; an empty juce::File otherwise (also when the variable is unset). */
juce::File userRuntimeFolder();

/** The distribution's display name ("Debian GNU/Linux 12 (bookworm)"): the
    PRETTY_NAME of /etc/os-release, else of /usr/lib/os-release; empty when
    neither file names one. */
juce::String distributionName();

/** The PRETTY_NAME value of an os-release text (shell-style assignments, one
    per line): surrounding double or single quotes removed, backslash escapes
    inside double quotes undone; empty when the text has none. */
juce::String prettyNameFromOsRelease (const juce::String& osReleaseText);
