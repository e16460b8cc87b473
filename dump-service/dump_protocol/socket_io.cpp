#include "dump_protocol/socket_io.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestro_vadu::dump_protocol {

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
    // A time already past still bounds the wait, at its shortest: the system
    // refuses a negative time and would leave the wait unbounded.
    timeout = std::max(timeout, std::chrono::milliseconds(0));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // A zero timeval means "wait for ever" to the system.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void release_socket(int fd, bool wait) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char scratch[1024];
    while (true) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, wait ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

}  // namespace kestro_vadu::dump_protocol
