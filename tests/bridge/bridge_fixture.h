#pragma once
// A bridge served by the real server on a free port, and a raw TCP client
// that sends exactly the bytes a test gives, for the bridge's tests and its
// benchmark.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bridge/bridge_server.h"
#include "support/fake_application.h"

namespace kestro_vadu::testing {

// A connected socket to 127.0.0.1:port, closed when it goes.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawClient(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_send() const { ::shutdown(fd_, SHUT_WR); }
    // Everything until the peer closes, or none when it does not within the
    // timeout.
    std::optional<std::string> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) return out;  // reset by the peer after its reply
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// The whole answer to one request, or none.
inline std::optional<std::string> http_exchange(std::uint16_t port, std::string_view request,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RawClient c(port);
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return c.read_all(timeout);
}

// The real bridge of a fake application, on its own thread.
class BridgeUnderTest {
public:
    explicit BridgeUnderTest(bridge::BridgeSettings settings = quick_settings()) : settings_(std::move(settings)) {
        thread_ = std::jthread([this](std::stop_token st) {
            end_text_ = bridge::run_bridge_server(app_, settings_, st);
            done_ = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!port() && std::chrono::steady_clock::now() < end && !ended_early())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~BridgeUnderTest() { (void)stop(); }

    static bridge::BridgeSettings quick_settings() {
        auto s = bridge::bridge_settings(app_config());
        s.ports = {0};
        return s;
    }
    static agent::AgentConfig app_config() { return agent::default_agent_config(); }

    FakeApplication& app() { return app_; }
    std::uint16_t port() const { return app_.state().bridge_port->lock()->value_or(0); }
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
    // Stops the server and gives the text that ended it.
    std::optional<std::string> stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return end_text_;
    }

private:
    bool ended_early() const { return done_.load(); }
    std::atomic<bool> done_{false};
    mutable FakeApplication app_;
    bridge::BridgeSettings settings_;
    std::optional<std::string> end_text_;
    std::jthread thread_;
};

}  // namespace kestro_vadu::testing
