#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace nelvaro::test {

// Sets an environment variable (or unsets it, for nullopt) for the life of
// the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variableName, std::optional<std::string> value) : name(variableName)
    {
        if (const char* old = std::getenv(name))
            previous = old;

        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

} // namespace nelvaro::test
