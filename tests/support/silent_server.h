#pragma once
// A server that takes connections and never answers: the stalled network a
// stop must get through. The kernel completes each connection into the
// listen backlog; nothing reads or writes. Ends at once when destroyed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestro_vadu::testing {

class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen for the silent server");
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() {
        for (int c : callers_) ::close(c);
        ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // How many clients have connected by now. Their connections are taken
    // from the backlog and held open, still unanswered.
    std::size_t callers() {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            callers_.push_back(c);
        }
        return callers_.size();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> callers_;
};

}  // namespace kestro_vadu::testing
