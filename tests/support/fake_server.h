#pragma once
// The platform's servers as the tests play them: real HTTP on a loopback
// address and an ephemeral port, scripted answers per method and path, and
// every request recorded. Several platforms use several loopback addresses
// (127.0.0.2, 127.0.0.3, ...), since platform keys ignore ports.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kestro_vadu::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                                // without the query
    std::string query;                               // raw query text, without "?"
    std::multimap<std::string, std::string> params;  // decoded query and form parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name, compared without letter case; "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::string param(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // waited before answering
    // Announces the whole body's length but sends only this many bytes of
    // it, then drops the connection.
    std::optional<std::size_t> cut_after{};
    // Sends this many bytes of the body, calls `midway` (on the server's
    // thread, the client waiting for the rest), then sends the rest.
    std::size_t midway_after = 0;
    std::function<void()> midway{};

    static Reply json(int status, std::string body) {
        return Reply{status, std::move(body), "application/json", {}, {}};
    }
    static Reply empty(int status) { return Reply{status, "", "text/plain", {}, {}}; }
};

class FakeServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeServer(std::string address = "127.0.0.1");
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // "http://ADDRESS:PORT"
    std::string base_url() const;

    // Routes match by method and exact path; a path ending in "*" matches
    // every path with that prefix (the longest prefix wins). Unmatched
    // requests get 404 with {"error":"no route"}.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on(const std::string& method, const std::string& path, Reply reply);
    // Each request takes the next reply; the last one then repeats.
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

    void stop();

private:
    Reply dispatch(const RecordedRequest& req);

    std::string address_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kestro_vadu::testing
