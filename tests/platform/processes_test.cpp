// Liveness of a process through its pidfd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/processes.h"

namespace kestro_vadu::platform {
namespace {

TEST(ProcessLiveness, ARunningChildIsAliveAndAnUnreapedZombieIsNot) {
    auto probe = system_process_probe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_TRUE(probe->alive(static_cast<std::uint32_t>(child)));
    ::kill(child, SIGKILL);
    // Wait until it is a zombie, without reaping it: kill(pid, 0) still
    // answers for it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_FALSE(probe->alive(static_cast<std::uint32_t>(child)));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(probe->alive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessLiveness, ThisProcessIsAliveAndImpossibleIdsAreNot) {
    auto probe = system_process_probe();
    EXPECT_TRUE(probe->alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(probe->alive(0));
    EXPECT_FALSE(probe->alive(0xFFFFFFFFu));
}

}  // namespace
}  // namespace kestro_vadu::platform
