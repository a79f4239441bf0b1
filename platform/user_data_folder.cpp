/*
 * Resolves the per-user data and runtime folders from XDG environment variables, falling back to
 * $HOME or the user database, and reads the distribution's display name from an os-release file.
 * absoluteFolder is the shared filter: an unset variable or a relative path becomes an empty
 * juce::File, which every caller treats as not found.
 */
#include "platform/user_data_folder.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
juce::File absoluteFolder (const char* path)
{
    if (path == nullptr || path[0] != '/')
        return {};

    return juce::File (juce::CharPointer_UTF8 (path));
}

juce::File homeFolder()
{
    if (auto home = absoluteFolder (getenv ("HOME")); home != juce::File())
        return home;

    // No usable $HOME: the user database.
    const auto size = sysconf (_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it sets no limit, so a 16384-byte buffer is used instead.
    std::vector<char> buffer ((size_t) (size > 0 ? size : 16384));
    passwd entry {};
    passwd* result = nullptr;

    // A missing entry returns 0 with result left null, so both are checked.
    if (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return absoluteFolder (result->pw_dir);

    return {};
}
} // namespace

juce::File userDataFolder()
{
    // Relative paths in XDG variables are invalid and ignored.
    if (auto data = absoluteFolder (getenv ("XDG_DATA_HOME")); data != juce::File())
        return data;

    const auto home = homeFolder();
    return home == juce::File() ? juce::File() : home.getChildFile (".local/share");
}

juce::File userRuntimeFolder()
{
    const auto folder = absoluteFolder (getenv ("XDG_RUNTIME_DIR"));

    if (folder == juce::File())
        return {};

    struct stat info
    {};

    // Accepts only a directory owned by this effective user with neither group nor other write bit
    // set; mode 0775, for instance, is refused.
    if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode)
        || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};

    return folder;
}

juce::String prettyNameFromOsRelease (const juce::String& osReleaseText)
{
    juce::String name;

    for (const auto& rawLine : juce::StringArray::fromLines (osReleaseText))
    {
        const auto line = rawLine.trim();

        if (! line.startsWith ("PRETTY_NAME="))
            continue;

        auto value = line.fromFirstOccurrenceOf ("=", false, false);

        // Single-quoted values are taken literally, with no escapes.
        if (value.length() >= 2 && value.startsWithChar ('\'') && value.endsWithChar ('\''))
        {
            value = value.substring (1, value.length() - 1);
        }
        else if (value.length() >= 2 && value.startsWithChar ('"') && value.endsWithChar ('"'))
        {
            const auto inner = value.substring (1, value.length() - 1);
            juce::String unescaped;

            for (int i = 0; i < inner.length(); ++i)
            {
                auto c = inner[i];

                if (c == '\\' && i + 1 < inner.length() && juce::String ("\"\\$`").containsChar (inner[i + 1]))
                    c = inner[++i];

                unescaped += juce::String::charToString (c);
            }

            value = unescaped;
        }

        name = value.trim(); // a later assignment wins, as in the shell
    }

    return name;
}

juce::String distributionName()
{
    // The first file that exists decides, even when it holds no PRETTY_NAME and the result is
    // empty.
    for (const auto* path : { "/etc/os-release", "/usr/lib/os-release" })
    {
        const juce::File file (path);

        if (file.existsAsFile())
            return prettyNameFromOsRelease (file.loadFileAsString());
    }

    return {};
}
