// The native crash hook in a process of its own (a death test per case): who
// gets a crash after the callback has answered.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crash_hook.h"

namespace kestro_vadu::platform {
namespace {

void say(const char* text) {
    (void)!::write(STDERR_FILENO, text, __builtin_strlen(text));
}

// The handler a library put in place before the hook.
void earlier_handler(int) {
    say("[earlier handler]");
    ::_exit(42);
}

using Crash = void (*)();

void abort_now() {
    std::abort();
}
void raise_segv() {
    ::raise(SIGSEGV);
}
void kill_with_bus_error() {
    ::kill(::getpid(), SIGBUS);
}

// Installs the earlier handler for the signal, attaches the hook with the
// given answer, and crashes.
[[noreturn]] void run(int sig, Crash crash, CrashAnswer answer) {
    struct sigaction earlier {};
    earlier.sa_handler = &earlier_handler;
    ::sigemptyset(&earlier.sa_mask);
    ::sigaction(sig, &earlier, nullptr);
    auto hook = attach_crash_hook([answer](const CrashContext&) {
        say("[callback]");
        return answer;
    });
    if (!hook) ::_exit(3);
    crash();
    ::_exit(4);
}

TEST(CrashHookDeathTest, a_crash_the_callback_leaves_goes_on_to_the_earlier_handler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int sig;
        Crash crash;
    } cases[] = {
        {"abort", SIGABRT, &abort_now},
        {"segmentation fault raised by the program", SIGSEGV, &raise_segv},
        {"bus error sent by a process", SIGBUS, &kill_with_bus_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not handled: the callback first, then the earlier handler.
        EXPECT_EXIT(run(c.sig, c.crash, CrashAnswer::NotHandled), ::testing::ExitedWithCode(42),
                    "^\\[callback\\]\\[earlier handler\\]$");
        // Handled: the process ends by the signal, and the earlier handler
        // never hears of it.
        EXPECT_EXIT(run(c.sig, c.crash, CrashAnswer::Handled), ::testing::KilledBySignal(c.sig), "^\\[callback\\]$");
    }
}

}  // namespace
}  // namespace kestro_vadu::platform
