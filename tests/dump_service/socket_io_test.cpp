/*
 * Sets timeouts on one end of a fresh socket pair and reads them back from the kernel, to show
 * that a requested duration, even zero or negative, ends up as a finite bound in both directions.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "dump_protocol/socket_io.h"

namespace kestro_vadu::dump_protocol {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds option(int fd, int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

TEST(SocketTimeouts, every_timeout_bounds_sends_and_receives) {
    // Anything below one millisecond is raised to it: -1500ms reads back as at least 1ms, while
    // 1500ms is kept as asked.
    struct Case {
        std::chrono::milliseconds asked, at_least;
    } cases[] = {{-1500ms, 1ms}, {-5ms, 1ms}, {0ms, 1ms}, {1ms, 1ms}, {1500ms, 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked.count());
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        set_socket_timeouts(fds[0], c.asked);
        // Zero would mean no bound at all; the system rounds up to its tick.
        for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            EXPECT_GE(option(fds[0], name), c.at_least) << name;
            // The 10ms of slack allows for that rounding, so a request of 1ms may read back as up
            // to 11ms.
            EXPECT_LE(option(fds[0], name), c.at_least + 10ms) << name;
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace kestro_vadu::dump_protocol
