/*
 * Runs an httplib server on its own thread and answers from a route table that tests may change
 * meanwhile. A single catch-all handler stores a copy of the request, lets dispatch pick the
 * Reply, and sends it as a plain, cut-off or two-part answer. mu_ guards routes_ and requests_,
 * which server threads and the test's thread share.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <strings.h>

namespace kestro_vadu::testing {

std::string RecordedRequest::header(std::string_view name) const {
    // Lengths are compared first because name need not end in a null; strncasecmp then reads no
    // further than name.size().
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return true;
    return false;
}

std::string RecordedRequest::param(const std::string& name) const {
    // When a name was sent more than once this gives one of its values; read params itself to see
    // them all.
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

FakeServer::FakeServer(std::string address)
    : address_(std::move(address)), server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        {
            // Stored before dispatch, so a route's handler already finds its own request in
            // requests(), and delayed or unrouted requests count too.
            std::lock_guard lk(mu_);
            requests_.push_back(r);
        }
        Reply reply = dispatch(r);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.cut_after) {
            // httplib calls the provider after this handler has returned, so the body is shared
            // with the lambda rather than left in the local reply.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const std::size_t cut = std::min(*reply.cut_after, body->size());
            res.set_content_provider(body->size(), reply.content_type,
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // With a 10-byte body and a cut of 4, the client is
                                         // promised 10 bytes, gets 4 and then loses the
                                         // connection.
                                         if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                         return false;  // ends the answer early: the connection is closed
                                     });
        } else if (reply.midway) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const std::size_t at = std::min(reply.midway_after, body->size());
            res.set_content_provider(
                body->size(), reply.content_type,
                [body, at, midway = reply.midway](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // With 10 bytes and at = 4, the first call sends 4; the next comes with offset
                    // 4, runs midway and sends the other 6.
                    if (offset < at) return sink.write(body->data() + offset, at - offset);
                    if (offset == at) midway();
                    return sink.write(body->data() + offset, body->size() - offset);
                });
        } else if (!reply.body.empty() || reply.status != 204) {
            // Only a 204 with an empty body skips this; an empty 200 still gets its content type.
            res.set_content(reply.body, reply.content_type);
        }
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    server_->Options(".*", handler);
    server_->set_payload_max_length(std::size_t(1) << 34);
    // Head and body go out in separate writes; without this each answer
    // waits for the client's delayed acknowledgement (about 40 ms).
    server_->set_tcp_nodelay(true);
    // A client that keeps its connection open past the test would hold the
    // server's stop for the whole keep-alive time (5 s by default).
    server_->set_keep_alive_timeout(1);

    // Binding happens before the thread starts, so port_ is known when the constructor returns and
    // a failed bind throws with no thread left to join.
    port_ = server_->bind_to_any_port(address_);
    if (port_ <= 0) throw std::runtime_error("fake server cannot bind " + address_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to a second (500 times 2 ms), since a stop() that came before the server was
    // running might have no effect and leave the join waiting.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base_url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lk(mu_);
    routes_[{method, path}] = std::move(handler);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    // dispatch copies the stored handler for each request, so the queue and its mutex are shared
    // pointers: all copies then advance one script.
    auto queue = std::make_shared<std::deque<Reply>>(replies.begin(), replies.end());
    auto mu = std::make_shared<std::mutex>();
    on(method, path, [queue, mu](const RecordedRequest&) {
        std::lock_guard lk(*mu);
        if (queue->empty()) return Reply::json(500, R"({"error":"script exhausted"})");
        Reply r = queue->front();
        // The last reply is never popped: a script of 503, 200 answers 503, 200, 200 and so on.
        // Only a script given no replies reaches the 500 above.
        if (queue->size() > 1) queue->pop_front();
        return r;
    });
}

Reply FakeServer::dispatch(const RecordedRequest& req) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        auto it = routes_.find({req.method, req.path});
        if (it != routes_.end()) {
            h = it->second;
        } else {
            std::size_t best = 0;
            for (const auto& [key, handler] : routes_) {
                const auto& [m, p] = key;
                if (m != req.method || p.empty() || p.back() != '*') continue;
                std::string prefix = p.substr(0, p.size() - 1);
                if (req.path.compare(0, prefix.size(), prefix) == 0 && prefix.size() + 1 > best) {
                    best = prefix.size() + 1;
                    h = handler;
                }
            }
        }
    }
    if (!h) return Reply::json(404, R"({"error":"no route"})");
    // Called with mu_ released, so a handler may add routes or read requests() without a deadlock.
    return h(req);
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeServer::count(const std::string& method, const std::string& path) const {
    return requests_to(method, path).size();
}

void FakeServer::clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

}  // namespace kestro_vadu::testing
