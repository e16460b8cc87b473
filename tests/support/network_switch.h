#pragma once
// A loopback relay in front of a test server that can cut the server off,
// as a dropped network or a server gone down would, and bring it back on
// the same address: clients use the relay's URL. While it is off, open
// connections are cut and new ones are closed before any answer, so
// clients see a transport failure at once instead of a time-out.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestro_vadu::testing {

class NetworkSwitch {
public:
    // Relays to the server listening on `target_port` of `address`, from an
    // ephemeral port of the same address.
    explicit NetworkSwitch(int target_port, std::string address = "127.0.0.1");
    ~NetworkSwitch();
    NetworkSwitch(const NetworkSwitch&) = delete;
    NetworkSwitch& operator=(const NetworkSwitch&) = delete;

    // "http://ADDRESS:PORT" of the relay.
    std::string base_url() const;
    int port() const { return port_; }

    void set_online(bool online);
    bool online() const { return online_.load(); }
    // Cuts the open connections, lets the next `connections` new ones
    // through, then goes off as set_online(false) would: a request that
    // follows a probe fails.
    void go_offline_after(int connections);
    // Open connections carry on; every new one is closed: a server that
    // just answered and is unreachable for the next request.
    void refuse_new_connections();

private:
    struct Link;

    void accept_loop();
    static void relay(Link& link);
    void cut_all();

    std::string address_;
    int target_port_ = 0;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd that ends the accept loop
    std::atomic<bool> online_{true};
    std::atomic<int> allowed_{-1};  // connections left before going off; -1: no limit
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::list<std::shared_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace kestro_vadu::testing
