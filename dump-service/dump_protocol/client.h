#pragma once
// The agent's end of the dump socket: connect, ping, and one dump request.

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "dump_protocol/messages.h"

namespace kestro_vadu::dump_protocol {

class DumpClient {
public:
    // A blocking connection to the socket path. Fails with one of the path
    // texts of socket_address or the system's error.
    static base::Result<DumpClient> connect(std::string_view socket_path);

    DumpClient(DumpClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DumpClient& operator=(DumpClient&& o) noexcept;
    DumpClient(const DumpClient&) = delete;
    DumpClient& operator=(const DumpClient&) = delete;
    // Releases the connection (see release_socket).
    ~DumpClient();

    // Bounds each later send and each wait for an answer; without it the
    // client waits as long as the system lets it.
    void set_timeout(std::chrono::milliseconds timeout);

    // Sends a ping; succeeds when the answer's kind is Pong.
    base::Result<void> ping();
    // Sends the dump request and waits for its acknowledgement.
    base::Result<void> request_dump(const DumpRequest& request);

    // The dump request for a crashing process: only system calls, no
    // allocation, no lock. 0 when acknowledged; an errno value when a send or
    // receive failed; kInvalidAnswer when the answer was not an acknowledgement.
    static constexpr int kInvalidAnswer = -1;
    int request_dump_in_crash(const DumpRequest& request) const noexcept;

    int fd() const { return fd_; }

private:
    explicit DumpClient(int fd) : fd_(fd) {}
    // Sends one message (header and body gathered in one call) and reads the
    // answer's kind; 0, an errno value or kInvalidAnswer as above.
    int exchange(MessageKind kind, const std::uint8_t* body, std::size_t length, MessageKind expected) const noexcept;
    int fd_ = -1;
};

}  // namespace kestro_vadu::dump_protocol
