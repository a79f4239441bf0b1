// A thread's own alternate signal stack: there while the object lives, gone
// (never left pointing at unmapped memory) once it is destroyed, and a stack
// the thread already has is kept.
#include "platform/crash_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace
{
stack_t currentSignalStack()
{
    stack_t stack {};
    sigaltstack (nullptr, &stack);
    return stack;
}
} // namespace

TEST (CrashSignalStack, GivesAThreadAStackOfItsOwnWhileItLives)
{
    std::thread ([] {
        if ((currentSignalStack().ss_flags & SS_DISABLE) == 0)
        {
            // Sanitizer builds give every thread one of their own.
            const CrashSignalStack kept;
            EXPECT_FALSE (kept.isInstalled());
            return;
        }

        {
            const CrashSignalStack stack;
            ASSERT_TRUE (stack.isInstalled());

            const auto installed = currentSignalStack();
            EXPECT_EQ (installed.ss_flags & SS_DISABLE, 0);
            EXPECT_EQ (installed.ss_size, CrashSignalStack::signalStackBytes);

            // One stack per thread: a second object keeps the first one's.
            {
                const CrashSignalStack second;
                EXPECT_FALSE (second.isInstalled());
            }

            EXPECT_EQ (currentSignalStack().ss_sp, installed.ss_sp);
        }

        EXPECT_NE (currentSignalStack().ss_flags & SS_DISABLE, 0);
    }).join();
}
