#include "app/nelvaro_application.h"
#include "app/update_check_workers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

JUCE_CREATE_APPLICATION_DEFINE (NelvaroApplication)

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int result = juce::JUCEApplicationBase::main (argc, (const char**) argv);

    // The application and the framework are gone. An update check that the
    // quit did not wait for (one held by a name lookup that never ends) may
    // still be inside the network library, which needs what the static
    // destructors would tear down (its lock, the TLS library's state): the
    // process then ends without them.
    if (! UpdateCheckWorkers::instance().shutDown (std::chrono::milliseconds (0)))
    {
        std::fflush (nullptr);
        std::_Exit (result);
    }

    return result;
}
