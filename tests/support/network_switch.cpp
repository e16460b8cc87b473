/*
 * Forwards TCP connections to a target port through an accept thread plus one relay thread per
 * connection it lets through. The switching calls change the atomics online_ and allowed_ from the
 * caller's thread, and the accept loop reads them for each new connection. links_, guarded by mu_,
 * holds the open pairs of sockets so that another thread can cut them. Cutting only shuts the
 * sockets down; the relay then ends by itself, and its Link is joined and closed later.
 */
#include "support/network_switch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace kestro_vadu::testing {

struct NetworkSwitch::Link {
    int client = -1;
    int server = -1;
    std::thread thread;
    std::atomic<bool> done{false};

    // Shutdown wakes a relay blocked in poll while both descriptors stay valid; closing here could
    // let their numbers be reused under it.
    void cut() const {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    // Joins first, since the relay uses both sockets until it returns. A link whose connect failed
    // has no thread and is just closed.
    ~Link() {
        if (thread.joinable()) thread.join();
        ::close(client);
        ::close(server);
    }
};

namespace {

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return a;
}

// Copies what one side has to the other; false once either side is done.
bool pump(int from, int to) {
    std::array<char, 64 * 1024> buf{};
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    // send may take only part of the buffer, so the rest goes out in further rounds. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the test process.
    for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

}  // namespace

NetworkSwitch::NetworkSwitch(int target_port, std::string address)
    : address_(std::move(address)), target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(address_, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("network switch: cannot listen");
    // Binding to port 0 let the kernel choose a port; getsockname tells which.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the links are taken, so none can be added afterwards.
NetworkSwitch::~NetworkSwitch() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    std::list<std::shared_ptr<Link>> links;
    {
        std::lock_guard lk(mu_);
        for (const auto& l : links_) l->cut();
        links.swap(links_);
    }
    links.clear();  // joins the relays
    ::close(listen_fd_);
    ::close(wake_fd_);
}

std::string NetworkSwitch::base_url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

// online_ is cleared before the cut: a link added after cut_all has released mu_ then sees it off
// and cuts itself. allowed_ is reset first, as a leftover 0 would switch the relay off again at
// the next connection.
void NetworkSwitch::set_online(bool online) {
    allowed_ = -1;
    online_ = online;
    if (!online) cut_all();
}

// With 1, the first connection takes allowed_ to 0 and passes; the second finds 0, turns online_
// off and is closed. online() stays true until that second one arrives.
void NetworkSwitch::go_offline_after(int connections) {
    cut_all();
    allowed_ = connections;
    online_ = true;
}

void NetworkSwitch::refuse_new_connections() {
    allowed_ = 0;
}

void NetworkSwitch::cut_all() {
    std::lock_guard lk(mu_);
    for (const auto& l : links_) l->cut();
}

void NetworkSwitch::accept_loop() {
    while (!stopping_) {
        std::array<pollfd, 2> fds{pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // The wake-up is checked before accept, which could block with no client waiting.
        if (fds[1].revents) return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (allowed_ == 0) online_ = false;
        if (!online_) {
            ::close(client);  // no answer at all: the client's request fails in transport
            continue;
        }
        if (allowed_ > 0) --allowed_;
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = loopback(address_, target_port_);
        if (::connect(link->server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) continue;
        std::lock_guard lk(mu_);
        // Finished links are dropped only when a new one comes in; done is a relay's last step, so
        // the join in their destructor is short.
        links_.remove_if([](const std::shared_ptr<Link>& l) { return l->done.load(); });
        links_.push_back(link);
        // Switched off between the accept and here: cut it like the others.
        if (!online_) link->cut();
        // The list owns the link; its destructor joins the relay.
        link->thread = std::thread([l = link.get()] { relay(*l); });
    }
}

// Either side ending ends both directions.
void NetworkSwitch::relay(Link& link) {
    std::array<pollfd, 2> fds{pollfd{link.client, POLLIN, 0}, pollfd{link.server, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pump(link.client, link.server)) break;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pump(link.server, link.client)) break;
    }
    link.cut();
    link.done = true;
}

}  // namespace kestro_vadu::testing
