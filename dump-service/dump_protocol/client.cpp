/*
 * Runs the agent's side of the dump socket as a send-one, read-one dialogue over a descriptor the
 * client owns. Both ping and request_dump go through exchange, which judges an answer by its kind
 * alone and reports a plain integer. Error texts are built only in the outer calls, so that
 * request_dump_in_crash can hand the integer back without building a string.
 */
#include "dump_protocol/client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "dump_protocol/socket_io.h"

namespace kestro_vadu::dump_protocol {

base::Result<DumpClient> DumpClient::connect(std::string_view socket_path) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::move(addr).error();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error(system_error_text(errno));
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno == EINTR) continue;
        // close may overwrite errno, so the cause of the failed connect is kept first.
        const int err = errno;
        ::close(fd);
        return base::Error(system_error_text(err));
    }
    return DumpClient(fd);
}

DumpClient& DumpClient::operator=(DumpClient&& o) noexcept {
    // Without this test a self-assignment would release the very connection it is meant to keep.
    if (this != &o) {
        release_socket(fd_, true);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

DumpClient::~DumpClient() {
    release_socket(fd_, true);
}

void DumpClient::set_timeout(std::chrono::milliseconds timeout) {
    set_socket_timeouts(fd_, timeout);
}

int DumpClient::exchange(MessageKind kind, const std::uint8_t* body, std::size_t length,
                         MessageKind expected) const noexcept {
    auto header = encode_header({static_cast<std::uint32_t>(kind), static_cast<std::uint32_t>(length)});
    // iovec has no const pointer, hence the cast; sendmsg only reads the body. A ping's null body
    // of length 0 adds nothing to the 8 header bytes.
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(body), length}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t sent;
    do sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;

    // Zeroed because a closed connection fills nothing in: the kind then decodes as 0,
    // DumpRequest, which neither caller expects, so the result is kInvalidAnswer.
    std::uint8_t answer[kHeaderSize] = {};
    ssize_t got;
    do got = ::recv(fd_, answer, sizeof answer, 0);
    while (got < 0 && errno == EINTR);
    // A connection the service has shut down reads as an empty answer.
    if (got < 0 && errno != ECONNRESET && errno != ENOTCONN && errno != ESHUTDOWN) return errno;
    const auto reply = decode_header(std::span<const std::uint8_t, kHeaderSize>(answer, kHeaderSize));
    return reply.kind == static_cast<std::uint32_t>(expected) ? 0 : kInvalidAnswer;
}

base::Result<void> DumpClient::ping() {
    const int r = exchange(MessageKind::Ping, nullptr, 0, MessageKind::Pong);
    if (r == kInvalidAnswer) return protocol_error("received invalid response to ping");
    if (r != 0) return base::Error(system_error_text(r));
    return {};
}

int DumpClient::request_dump_in_crash(const DumpRequest& request) const noexcept {
    const auto body = encode_dump_request(request);
    return exchange(MessageKind::DumpRequest, body.data(), body.size(), MessageKind::DumpAck);
}

base::Result<void> DumpClient::request_dump(const DumpRequest& request) {
    const int r = request_dump_in_crash(request);
    if (r == kInvalidAnswer) return protocol_error("received invalid response to crash");
    if (r != 0) return base::Error(system_error_text(r));
    return {};
}

}  // namespace kestro_vadu::dump_protocol
