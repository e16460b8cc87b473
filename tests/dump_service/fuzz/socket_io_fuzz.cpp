// The socket steps both ends of the dump socket share. Whatever the timeout
// asked for, sends and receives are bounded (never the system's "for
// ever"), by at least the time asked; releasing a connection with anything
// still unread (waiting for the peer's end or not) reads it off, lets the
// peer see the end, and closes the descriptor.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dump_protocol/socket_io.h"

namespace protocol = kestro_vadu::dump_protocol;

namespace {

long long option_us(int fd, int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, name, &tv, &len) != 0) std::abort();
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::int32_t ms = 0;
    std::memcpy(&ms, data, 4);
    const bool wait = (data[4] & 1) != 0;
    const std::uint8_t* payload = data + 5;
    // What the peer sends waits in the socket before it is read.
    const std::size_t length = std::min<std::size_t>(size - 5, 96 * 1024);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    protocol::set_socket_timeouts(fds[0], std::chrono::milliseconds(ms));
    const long long asked_us = std::max<long long>(ms, 1) * 1000;
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        const long long got = option_us(fds[0], name);
        // Rounded up to the system's tick, at most 10 ms.
        if (got < asked_us || got > asked_us + 10000) std::abort();
    }

    for (std::size_t at = 0; at < length;) {
        const ssize_t n = ::send(fds[1], payload + at, length - at, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
    }
    // Waiting for the end needs the peer to have ended.
    if (wait) ::shutdown(fds[1], SHUT_WR);
    protocol::release_socket(fds[0], wait);
    if (::fcntl(fds[0], F_GETFD) != -1 || errno != EBADF) std::abort();
    char c;
    if (::recv(fds[1], &c, 1, MSG_DONTWAIT) != 0) std::abort();  // the end, not an error or data
    ::close(fds[1]);
    return 0;
}
