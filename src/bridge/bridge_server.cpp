/*
 * Runs a small HTTP server in which one thread drives every connection as a coroutine.
 * run_bridge_server() binds the first port it can, publishes it in the application state and
 * starts the accept loop, which spawns one serve() for each peer. serve() reads a request, turns
 * it into an Answer through route() and writes that back. The connection list, the read buffer and
 * the phases have no lock because only the event loop touches them, so nothing here may block for
 * long. Deadlines and evictions work by cancelling or closing the socket, and flags on the
 * Connection tell the resumed coroutine why it woke.
 */
#include "bridge/bridge_server.h"

#include <cerrno>
#include <list>
#include <memory>

// g++ 12 takes the coroutine frames' own operator new/delete pair for a
// mismatch (a known false positive with Asio's awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "api/registry.h"
#include "base/log.h"
#include "bridge/open_route.h"
#include "bridge/request_reader.h"
#include "bridge/url_text.h"

namespace kestro_vadu::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes each awaited operation return its error code as a value, so that a timeout or a lost peer
// is handled by an if rather than thrown out of the coroutine.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr auto kTarget = base::log::kCoreTarget;

// Shared between the list in Server and the serve() coroutine; the deadline handler holds only a
// weak pointer to it.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    // The phase decides what others may do to the connection: make_room() closes it only while
    // Reading, and a deadline acts only in the phase in which it was armed.
    enum class Phase { Reading, Handling, Writing, Done };
    tcp::socket socket;
    asio::steady_timer timer;
    Phase phase = Phase::Reading;
    // Set by the deadline handler before it cancels the socket; write() clears it, because the 408
    // reply is sent after the read deadline has set it.
    bool timed_out = false;
    // Set by make_room() before it closes the socket; serve() then sends no reply at all.
    bool evicted = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The bytes of one reply, or the text of a reply that could not be built.
struct Answer {
    std::string bytes;
    // When this is set, bytes is empty and serve() goes straight to the 500 reply with this text.
    std::optional<std::string> failure;
    // A refusal, the 408 and the 400: a failed write of it is not followed
    // by a 500.
    bool last_word = false;
};

// The state behind the coroutines of one run. It must outlive the event loop's run, since
// accept_loop() and each serve() work through this object.
class Server {
public:
    Server(agent::Application& app, const BridgeSettings& settings, asio::io_context& ioc, tcp::acceptor acceptor,
           std::uint16_t port)
        : app_(app), settings_(settings), ioc_(ioc), acceptor_(std::move(acceptor)), port_(port) {}

    awaitable<void> accept_loop();
    // Stays empty unless an accept error ends the loop; run_bridge_server() returns it as its
    // result.
    std::optional<std::string> end_text;

private:
    awaitable<void> serve(ConnectionPtr c);
    awaitable<bool> read_request(const ConnectionPtr& c, RequestReader& reader);
    awaitable<std::optional<std::string>> write(const ConnectionPtr& c, const std::string& bytes);
    Answer route(const BridgeHttpRequest& request);
    void arm_deadline(const ConnectionPtr& c, std::chrono::milliseconds d);
    void make_room();

    agent::Application& app_;
    // A reference, like app_ and ioc_: the caller of run_bridge_server() has to keep the settings
    // alive until it returns.
    const BridgeSettings& settings_;
    asio::io_context& ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::list<ConnectionPtr> connections_;  // in order of arrival
    // One loop serves every connection and reads right after readiness, so
    // one buffer serves them all.
    std::array<char, kHeadReadBytes> buffer_{};
};

// Starts the timer for the phase the connection is in now, so the caller sets the phase first. On
// expiry the socket's pending operation is cancelled and its coroutine resumes with timed_out set.
void Server::arm_deadline(const ConnectionPtr& c, std::chrono::milliseconds d) {
    c->timer.expires_after(d);
    // The weak pointer keeps a waiting timer from prolonging the connection's life. The captured
    // phase covers a handler that was already queued when cancel() came: it sees another phase and
    // does nothing.
    c->timer.async_wait([weak = std::weak_ptr<Connection>(c), phase = c->phase](boost::system::error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn || conn->phase != phase) return;
        conn->timed_out = true;
        boost::system::error_code ignored;
        conn->socket.cancel(ignored);
    });
}

// Closes at most one connection, the first in the list that is still Reading. With a cap of 256
// and 256 listed, the accept of the next peer closes one. If none is Reading, nothing is closed
// and the new peer is added all the same.
void Server::make_room() {
    if (connections_.size() < settings_.max_connections) return;
    for (auto& c : connections_) {
        // An evicted connection stays listed until its serve() has resumed and removed it, so
        // without the evicted test two accepts in a row could pick the same one.
        if (c->phase != Connection::Phase::Reading || c->evicted) continue;
        c->evicted = true;
        boost::system::error_code ignored;
        c->socket.close(ignored);
        return;
    }
}

// Accepts until the acceptor is cancelled or accept_error_action() answers End. Connections
// already spawned go on by themselves after the loop has ended.
awaitable<void> Server::accept_loop() {
    while (true) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            auto action = accept_error_action(ec.value());
            if (action == AcceptErrorAction::Retry) continue;
            if (action == AcceptErrorAction::Pause) {
                // The wait suspends only this coroutine, so the connections being served can
                // finish meanwhile and release what the accept was short of.
                asio::steady_timer pause(ioc_, settings_.accept_pause);
                co_await pause.async_wait(kTuple);
                continue;
            }
            end_text = "Bridge accept failed: " + ec.message();
            base::log::error(kTarget, "[BRIDGE] {}", *end_text);
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            co_return;
        }
        // Done before the new connection is listed, so that it cannot be chosen itself.
        make_room();
        auto c = std::make_shared<Connection>(std::move(socket));
        connections_.push_back(c);
        asio::co_spawn(ioc_, serve(c), asio::detached);
    }
}

// Feeds the reader until it leaves the Head and Body states. Returns false only for a timeout or
// an eviction; a read error or a malformed request returns true and shows in the reader's state.
awaitable<bool> Server::read_request(const ConnectionPtr& c, RequestReader& reader) {
    boost::system::error_code ec;
    c->socket.non_blocking(true, ec);
    while (reader.state() == RequestReader::State::Head || reader.state() == RequestReader::State::Body) {
        // Waits for readiness without naming a buffer. The read and the feed that follow have no
        // suspension between them, which is what lets all connections share buffer_.
        auto [wait_ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
        // Tested before wait_ec, because a cancel or close also ends the wait with an error, and
        // that must not be reported as a failed read.
        if (c->evicted || c->timed_out) co_return false;
        if (wait_ec) {
            reader.fail_read(wait_ec.message());
            break;
        }
        // asio::buffer takes the given size as it is, so next_read_size() must not exceed
        // kHeadReadBytes, the size of buffer_.
        std::size_t n = c->socket.read_some(asio::buffer(buffer_.data(), reader.next_read_size()), ec);
        // Readiness may prove false; the non-blocking read then returns at once and the loop waits
        // again instead of holding up the other connections.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        // The end of the stream reaches the reader as an empty piece, so the reader decides
        // whether the request was complete.
        if (ec == asio::error::eof)
            reader.feed({});
        else if (ec)
            reader.fail_read(ec.message());
        else
            reader.feed(std::string_view(buffer_.data(), n));
    }
    co_return true;
}

// Sends all the bytes under the write deadline and returns the error text, or none on success. The
// bytes are held by reference, so the caller keeps them alive across the co_await.
awaitable<std::optional<std::string>> Server::write(const ConnectionPtr& c, const std::string& bytes) {
    c->phase = Connection::Phase::Writing;
    c->timed_out = false;
    arm_deadline(c, settings_.write_deadline);
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(bytes), kTuple);
    // Leaving Writing before the cancel disarms a deadline handler that is already queued.
    c->phase = Connection::Phase::Handling;
    c->timer.cancel();
    // Comes before the general error, since a timeout shows up in ec merely as a cancelled
    // operation.
    if (c->timed_out) co_return std::optional<std::string>("Failed to write response: timed out");
    if (ec) co_return std::optional<std::string>("Failed to write response: " + ec.message());
    if (n < bytes.size()) co_return std::optional<std::string>("Failed to write response: write zero");
    co_return std::nullopt;
}

// A reply that cannot be serialized becomes an Answer with a failure text, so route() needs no
// error path of its own.
Answer json_answer(std::uint16_t status, const BridgeReply& reply, const std::optional<std::string>& origin) {
    auto bytes = json_reply_bytes(status, reply, origin);
    if (!bytes) return Answer{{}, bytes.error().text};
    return Answer{std::move(*bytes), std::nullopt};
}

Answer empty_answer(std::uint16_t status, const std::optional<std::string>& origin) {
    return Answer{build_http_response(status, "text/plain", "", origin), std::nullopt};
}

Answer refusal() {
    Answer a = empty_answer(403, std::nullopt);
    a.last_word = true;
    return a;
}

// Decides in a fixed order: Host, then Origin, then the route. It runs to its end without
// suspending, so the whole event loop waits while it works.
Answer Server::route(const BridgeHttpRequest& request) {
    auto& state = app_.state();
    // A page of another site whose name it made resolve to 127.0.0.1 sends
    // its own name here: it gets nothing from any route.
    auto host = request.headers.find("host");
    if (host == request.headers.end() || !is_bridge_host(host->second, port_)) return refusal();

    std::optional<std::string> origin;
    bool origin_refused = false;
    // Three outcomes: an allowed origin is kept and handed to the reply builders, a readable but
    // unknown one is refused on every route, and a value that fails checked_header_value() counts
    // as no origin.
    if (auto it = request.headers.find("origin"); it != request.headers.end()) {
        if (auto value = checked_header_value(it->second)) {
            // A paired platform's page sends its origin, always a URL with a host.
            if (is_allowed_origin(*value, settings_.allow_list) ||
                (url_host(*value) && api::platform_client(state.clients, *value)))
                origin = std::move(value);
            else
                origin_refused = true;
        }
    }
    const std::string& method = request.method;
    const std::string& path = request.path;
    // OPTIONS is left out on purpose of the rule below, so a preflight without an Origin still
    // gets its 204; other methods on "/open" end at the 404.
    const bool is_open = path == "/open" && (method == "GET" || method == "POST");
    // Only a page of an allowed origin may start an edit: a request without
    // an Origin header comes from no page of the platform.
    if (origin_refused || (is_open && !origin)) return refusal();

    if (method == "OPTIONS" && (path == "/open" || path == "/health")) return empty_answer(204, origin);
    if (method == "GET" && path == "/health") {
        // Copies the stored port, so the lock is not held while the reply is built.
        auto port = *state.bridge_port->lock();
        if (!port) return json_answer(503, BridgeReply{false, false, "Bridge not ready"}, origin);
        auto body = to_json(BridgeHealth{true, std::string(kBridgeServiceName), *port});
        if (!body) return Answer{{}, "Failed to serialize response: " + body.error().text};
        return Answer{build_http_response(200, "application/json", *body, origin), std::nullopt};
    }
    if (is_open) {
        BridgeVaduRequest params;
        if (method == "GET") {
            params = bridge_request_from_query(request.query);
        } else {
            // Only a body that does not decode is answered here; missing or blank fields are left
            // to handle_open_request(), which has its own 400 texts.
            auto decoded = decode_bridge_request(request.body);
            if (!decoded)
                return json_answer(400, BridgeReply{false, false, "Invalid JSON body: " + decoded.error().text},
                                   origin);
            params = std::move(*decoded);
        }
        auto outcome = handle_open_request(app_, params);
        return json_answer(outcome.status, outcome.reply, origin);
    }
    return json_answer(404, BridgeReply{false, false, "Route not found"}, origin);
}

// Takes the pointer by value: the coroutine frame owns a share, so the connection lives until the
// last line even after it has left the list.
awaitable<void> Server::serve(ConnectionPtr c) {
    arm_deadline(c, settings_.read_deadline);
    RequestReader reader;
    const bool read = co_await read_request(c, reader);
    // From here make_room() passes the connection over, so a request that was read completely is
    // not cut off before its reply.
    c->phase = Connection::Phase::Handling;
    c->timer.cancel();
    if (!c->evicted) {
        Answer answer;
        if (!read)
            answer = json_answer(408, BridgeReply{false, false, "Bridge request timeout"}, std::nullopt);
        else if (reader.state() == RequestReader::State::Failed)
            answer = json_answer(400, BridgeReply{false, false, reader.error()}, std::nullopt);
        else
            answer = route(reader.take());
        // Adds the 408 and 400 replies to those that route() has already marked through refusal().
        if (!read || reader.state() == RequestReader::State::Failed) answer.last_word = true;
        std::optional<std::string> failure = answer.failure;
        // An Answer that carries a failure is not written; its text goes into the 500 below.
        if (!failure && !answer.bytes.empty()) failure = co_await write(c, answer.bytes);
        // A reply that cannot be written is followed by one last attempt to
        // say so; the 408 and 400 replies get none.
        if (failure && !answer.last_word) {
            Answer last = json_answer(500, BridgeReply{false, false, *failure}, std::nullopt);
            // The result is dropped: if this write fails too, the connection is simply closed.
            if (!last.bytes.empty()) co_await write(c, last.bytes);
        }
        boost::system::error_code ignored;
        // Tells the peer that the reply is complete before the socket is closed. Errors are
        // ignored, as the peer may be gone already.
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        c->socket.close(ignored);
    }
    c->phase = Connection::Phase::Done;
    // Evicted connections pass here too; this is the only place where an entry leaves the list and
    // frees its place under the cap.
    connections_.remove(c);
}

}  // namespace

// Takes over ports, cap and origin lists; the deadlines and the accept pause keep the defaults of
// BridgeSettings.
BridgeSettings bridge_settings(const agent::AgentConfig& config) {
    BridgeSettings s;
    s.ports = config.bridge_ports;
    s.max_connections = config.bridge_max_connections;
    s.allow_list.domains = config.bridge_allowed_domains;
    s.allow_list.subdomain_only = config.bridge_subdomain_only_domains;
    return s;
}

// Sorts errno values by whether another accept can succeed. For example ECONNABORTED gives Retry,
// EMFILE gives Pause, and EBADF falls to the default and ends the server.
AcceptErrorAction accept_error_action(int error_number) {
    switch (error_number) {
        // The connection went away while it was being accepted, or the
        // network under it failed: the listener itself is fine.
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ECONNRESET:
        case ETIMEDOUT:
            return AcceptErrorAction::Retry;
        // Descriptors or memory run short for a moment; connections that end
        // give them back.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptErrorAction::Pause;
        default:
            return AcceptErrorAction::End;
    }
}

// Blocks the calling thread, which becomes the event loop. Ports are tried in order, and each step
// of setting up a socket runs only if the one before succeeded.
std::optional<std::string> run_bridge_server(agent::Application& app, const BridgeSettings& settings,
                                             std::stop_token stop) {
    asio::io_context ioc(1);
    const auto address = asio::ip::make_address_v4(std::string(kBridgeHost));
    std::optional<tcp::acceptor> bound;
    std::uint16_t port = 0;
    for (std::uint16_t candidate : settings.ports) {
        tcp::acceptor acceptor(ioc);
        boost::system::error_code ec;
        acceptor.open(tcp::v4(), ec);
        // A bridge restarted right after the agent ended must not wait for
        // the old connections' TIME_WAIT to pass.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(address, candidate), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            base::log::warn(kTarget, "[BRIDGE] Port {} unavailable on {}: {}", candidate, kBridgeHost, ec.message());
            continue;
        }
        // Asks the socket rather than using candidate, which is 0 when the system chooses the
        // port.
        port = acceptor.local_endpoint(ec).port();
        bound.emplace(std::move(acceptor));
        break;
    }
    if (!bound) {
        std::string text = "Could not bind bridge server on ";
        for (std::size_t i = 0; i < settings.ports.size(); ++i)
            text += fmt::format("{}{}:{}", i == 0 ? "" : " or ", kBridgeHost, settings.ports[i]);
        base::log::error(kTarget, "[BRIDGE] {}", text);
        return text;
    }
    // Said before the port is shown, so that whoever sees the port finds the
    // line in the log.
    base::log::info(kTarget, "[BRIDGE] Listening on http://{}:{}", kBridgeHost, port);
    *app.state().bridge_port->lock() = port;

    Server server(app, settings, ioc, std::move(*bound), port);
    asio::co_spawn(ioc, server.accept_loop(), asio::detached);
    // The callback may run on the thread that requests the stop, which io_context::stop() permits.
    // Declared after ioc, it is destroyed first and so cannot reach a dead context.
    std::stop_callback on_stop(stop, [&ioc] { ioc.stop(); });
    // Without a stop, run() returns once the accept loop and the remaining connections have
    // finished.
    if (!stop.stop_requested()) ioc.run();
    return server.end_text;
}

void start_bridge_server(agent::Application& app) {
    // The settings are moved into the task because the server only refers to them; app is captured
    // by reference and must outlive the task.
    app.runtime().spawn("bridge", [&app, settings = bridge_settings(app.config())](std::stop_token stop) {
        (void)run_bridge_server(app, settings, stop);
    });
}

nlohmann::ordered_json get_bridge_status(agent::AppState& state) {
    auto port = *state.bridge_port->lock();
    nlohmann::ordered_json j;
    j["running"] = port.has_value();
    j["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
    j["baseUrl"] = port ? nlohmann::ordered_json(fmt::format("http://{}:{}", kBridgeHost, *port))
                        : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace kestro_vadu::bridge
