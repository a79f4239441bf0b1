#include "platform/temp_folder.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

juce::File systemTempFolder()
{
    if (const char* value = std::getenv ("TMPDIR"))
    {
        const auto text = juce::String::fromUTF8 (value);

        if (juce::File::isAbsolutePath (text))
        {
            const juce::File folder (text);

            if (folder.isDirectory())
                return folder;
        }
    }

    return juce::File ("/tmp");
}

juce::int64 millisecondsSinceEpoch()
{
    timeval now {};
    ::gettimeofday (&now, nullptr);
    return (juce::int64) now.tv_sec * 1000 + (juce::int64) (now.tv_usec / 1000);
}

bool isFolderOwnedByCurrentUser (const juce::File& folder)
{
    struct stat info
    {};

    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return false;

    return S_ISDIR (info.st_mode) && info.st_uid == ::geteuid();
}
