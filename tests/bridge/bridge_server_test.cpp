/*
 * Drives the bridge over real loopback connections and checks what a client sees: which requests
 * are answered, which are refused before they have any effect, and when a connection is cut. Each
 * test starts its own bridge on a port chosen by the system, sends raw bytes and reads until the
 * bridge closes, which works because a connection serves one request. Effects are read from the
 * fake application behind the bridge, and start-up messages from the captured log. The later tests
 * lower the connection cap, the read deadline or the process's descriptor limit to reach states
 * that ordinary traffic would not.
 */
#include "bridge/bridge_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <vector>

#include "api/client.h"
#include "bridge/bridge_fixture.h"
#include "bridge/pending_requests.h"
#include "i18n/i18n.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kestro_vadu::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeUnderTest;
using testing::http_exchange;
using testing::LogCapture;
using testing::RawClient;

// A missing reply becomes a text that equals no status line, so the comparison fails with a
// readable message and nothing is dereferenced.
std::string status_line(const std::optional<std::string>& reply) {
    if (!reply) return "(no reply)";
    return reply->substr(0, reply->find("\r\n"));
}
// No reply and an empty body look the same here, so callers check the status line as well.
std::string body_of(const std::optional<std::string>& reply) {
    if (!reply) return "";
    auto at = reply->find("\r\n\r\n");
    return at == std::string::npos ? "" : reply->substr(at + 4);
}
// Both headers are needed: an answer that depends on the Origin must say so, or a cache could hand
// it to another page. The leading line break keeps the name from matching inside another header.
bool echoes_origin(const std::optional<std::string>& reply) {
    return reply && reply->find("\r\nAccess-Control-Allow-Origin: ") != std::string::npos &&
           reply->find("\r\nVary: Origin\r\n") != std::string::npos;
}

constexpr const char* kAllowed = "https://app.kestro.example";

TEST(BridgeServer, Routes) {
    // The expected error texts are the English ones, so the language is fixed first.
    i18n::set_current_language("en");
    BridgeUnderTest bridge;
    ASSERT_NE(bridge.port(), 0);
    const std::string host = bridge.host_line();
    const std::string origin = std::string("Origin: ") + kAllowed + "\r\n";
    struct Case {
        std::string request;
        std::string status;
        std::string body;  // a part of the body; "" for an empty one
        bool origin_echoed;
    };
    const std::string health =
        R"({"ok":true,"service":"lumandra-edit-bridge","port":)" + std::to_string(bridge.port()) + "}";
    const std::string not_found = R"({"ok":false,"accepted":false,"error":"Route not found"})";
    // Paths and methods are compared exactly and with case, while a query string does not affect
    // the match. An allowed Origin is echoed on errors too, since a page could not read the error
    // otherwise. A POST takes its fields from the body alone: the query with file and platform
    // does not save it from the 400. A JSON body sent as text/plain is still parsed.
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", health, false},
        {"GET /health?x=1 HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 200 OK", health, true},
        {"GET /health/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"GET /Health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"get /health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"HEAD /health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"POST /health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"OPTIONS /open HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 204 No Content", "", true},
        {"OPTIONS /health HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 204 No Content", "", false},
        {"OPTIONS / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", not_found, false},
        {"OPTIONS /open/ HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 404 Not Found", not_found, true},
        {"PUT /open HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 404 Not Found", not_found, true},
        {"DELETE /open HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 404 Not Found", not_found, true},
        {"GET http://127.0.0.1:1/open HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 404 Not Found", not_found,
         true},
        {"POST /open?file=1&platform=p HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"accepted":false,"error":"Invalid JSON body: EOF while parsing a value at line 1 column 0"})",
         true},
        {"POST /open HTTP/1.1\r\n" + host + origin + "Content-Type: text/plain\r\nContent-Length: 30\r\n\r\n" +
             R"({"file":"1","platform":"p.ex"})",
         "HTTP/1.1 401 Unauthorized", "Application not paired", true},
        {"GET /open?file=1&platform=p.ex HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 401 Unauthorized",
         "Application not paired", true},
        {"GET /open?platform=p.ex HTTP/1.1\r\n" + host + origin + "\r\n", "HTTP/1.1 400 Bad Request",
         "fileId is required", true},
        // An Origin value holding a CR counts as none.
        {"GET /health HTTP/1.1\r\n" + host + "Origin: https://app.kestro.example\rx\r\n\r\n", "HTTP/1.1 200 OK", health,
         false},
    };
    for (const auto& c : cases) {
        auto reply = http_exchange(bridge.port(), c.request);
        EXPECT_EQ(status_line(reply), c.status) << c.request;
        // An empty expectation needs its own comparison, because searching for "" succeeds in any
        // text.
        if (c.body.empty())
            EXPECT_EQ(body_of(reply), "") << c.request;
        else
            EXPECT_NE(body_of(reply).find(c.body), std::string::npos) << c.request << "\n" << body_of(reply);
        EXPECT_EQ(echoes_origin(reply), c.origin_echoed) << c.request;
        // Needed before the two lines below, which dereference the reply; the helpers above cope
        // with a missing one.
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find("\r\nConnection: close\r\nContent-Length: "), std::string::npos);
        EXPECT_NE(reply->find("\r\nAccess-Control-Allow-Private-Network: true\r\n"), std::string::npos);
    }
    // Both edit requests name the same file of the same platform.
    EXPECT_EQ(bridge.app().state().pending_vadu_requests->lock()->size(), 1u);
}

// A refusal is judged by three things: the 403, the lack of any detail the page could read, and an
// application left untouched.
TEST(BridgeServer, RefusedOriginsForgedHostsAndOpenWithoutOriginDoNothing) {
    BridgeUnderTest bridge;
    const std::string host = bridge.host_line();
    // Complete in every field, so a refusal can come only from the headers that follow.
    const std::string open = "GET /open?file=1&platform=p.ex&nonce=n HTTP/1.1\r\n";
    const std::string forbidden = "HTTP/1.1 403 Forbidden";
    const std::string refused[] = {
        open + host + "Origin: https://evil.example\r\n\r\n",
        open + host + "Origin: null\r\n\r\n",
        open + host + "Origin: \r\n\r\n",
        // Names that merely begin with an allowed address.
        open + host + "Origin: http://127.0.0.1.attacker.example\r\n\r\n",
        open + host + "Origin: http://127.0.0.1x:8080\r\n\r\n",
        "OPTIONS /open HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n",
        open + host + "\r\n",  // no Origin: no page of the platform sent it
        "POST /open HTTP/1.1\r\n" + host + "Content-Length: 27\r\n\r\n" + R"({"file":"1","platform":"p"})",
        // DNS rebinding: the page's own name, or no name at all.
        open + "Host: evil.example:" + std::to_string(bridge.port()) + "\r\nOrigin: " + kAllowed + "\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: evil.example:" + std::to_string(bridge.port()) + "\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /health HTTP/1.1\r\n\r\n",
    };
    // The body is empty and no origin is echoed, so the sender learns nothing about why it was
    // turned away.
    for (const auto& r : refused) {
        auto reply = http_exchange(bridge.port(), r);
        EXPECT_EQ(status_line(reply), forbidden) << r;
        EXPECT_EQ(body_of(reply), "") << r;
        EXPECT_FALSE(echoes_origin(reply)) << r;
    }
    // The status alone would not show this: a request could be answered with 403 after the panel
    // had opened or an edit had been queued.
    EXPECT_EQ(bridge.app().panel_shown(), 0);
    EXPECT_TRUE(bridge.app().events().empty());
    EXPECT_TRUE(bridge.app().state().pending_vadu_requests->lock()->empty());

    // "localhost" names the bridge as well, and a paired platform's host is
    // an allowed origin whatever its scheme and port.
    api::ApiClient c("https://paired.example");
    // The client is stored under the bare host name. That is why an Origin with http and port 9 is
    // accepted although the platform was paired over https.
    bridge.app().state().clients->lock()->emplace("paired.example", c);
    auto ok = http_exchange(bridge.port(), "GET /health HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(bridge.port()) +
                                               "\r\nOrigin: http://paired.example:9\r\n\r\n");
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    // The header repeats the Origin as it was sent, not the paired address.
    EXPECT_NE(ok->find("Access-Control-Allow-Origin: http://paired.example:9\r\n"), std::string::npos);

    // A paired platform at an address lends it to no name that begins with it.
    api::ApiClient at_address("http://127.0.0.2:4567");
    bridge.app().state().clients->lock()->emplace("127.0.0.2", at_address);
    // The first value has the paired address as a mere prefix of a longer host name. The second is
    // the right host without a scheme, which is no origin.
    for (const char* origin : {"http://127.0.0.2.attacker.example:4567", "127.0.0.2"}) {
        auto reply = http_exchange(bridge.port(), open + host + "Origin: " + origin + "\r\n\r\n");
        EXPECT_EQ(status_line(reply), forbidden) << origin;
    }
    // The counterpart of the refusals: the exact address passes with another scheme and another
    // port.
    EXPECT_EQ(status_line(http_exchange(bridge.port(),
                                        "GET /health HTTP/1.1\r\n" + host + "Origin: https://127.0.0.2:1\r\n\r\n")),
              "HTTP/1.1 200 OK");
    // Checked again because a platform is paired by now, so a request let through would have had a
    // client to work with.
    EXPECT_TRUE(bridge.app().events().empty());
    EXPECT_TRUE(bridge.app().state().pending_vadu_requests->lock()->empty());
}

TEST(BridgeServer, DeadlinesAndOneRequestPerConnection) {
    auto settings = BridgeUnderTest::quick_settings();
    // Short enough to wait for, yet longer than the 150 ms pause of the slow peer below.
    settings.read_deadline = 300ms;
    BridgeUnderTest bridge(settings);

    RawClient silent(bridge.port());
    auto start = std::chrono::steady_clock::now();
    auto timeout = silent.read_all();
    // The clock starts after the connection is made, and the bridge may have begun counting
    // slightly earlier; the 10 ms allow for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_EQ(status_line(timeout), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(body_of(timeout), R"({"ok":false,"accepted":false,"error":"Bridge request timeout"})");

    // A slow peer is cut at the same deadline, from its first byte on.
    RawClient slow(bridge.port());
    slow.send("GET /hea");
    std::this_thread::sleep_for(150ms);
    // The blank line that ends the headers is never sent, so the request stays incomplete however
    // many bytes arrive.
    slow.send("lth HTTP/1.1\r\n");
    EXPECT_EQ(status_line(slow.read_all()), "HTTP/1.1 408 Request Timeout");

    RawClient partial(bridge.port());
    partial.send("GET /health HTTP/1.1\r\nOrigin: " + std::string(kAllowed) + "\r\n");
    // Closes the sending direction only. The bridge sees the end of the input, and the client can
    // still read the answer.
    partial.shutdown_send();
    auto closed = partial.read_all();
    EXPECT_EQ(status_line(closed), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(body_of(closed).find("Connection closed before request was complete"), std::string::npos);
    // The Origin line did arrive, but an incomplete request is not judged by its headers.
    EXPECT_FALSE(echoes_origin(closed));

    // Keep-alive asked for, two requests sent: one answer, then the close.
    auto two = http_exchange(bridge.port(), "GET /health HTTP/1.1\r\n" + bridge.host_line() +
                                                "Connection: keep-alive\r\n\r\nGET /health HTTP/1.1\r\n" +
                                                bridge.host_line() + "\r\n");
    ASSERT_TRUE(two);
    // The search starts at 1 to step over the status line at 0; a second answer would bring
    // another match.
    EXPECT_EQ(two->find("HTTP/1.1", 1), std::string::npos);
}

// Three bridges run side by side: the first occupies a port, the second falls back to another, and
// the third finds both taken.
TEST(BridgeServer, PortFallbackAndStatus) {
    // Take a port the way another program would.
    BridgeUnderTest first;
    const std::uint16_t busy = first.port();
    ASSERT_NE(busy, 0);
    EXPECT_EQ(get_bridge_status(first.app().state()).dump(), R"({"running":true,"port":)" + std::to_string(busy) +
                                                                 R"(,"baseUrl":"http://127.0.0.1:)" +
                                                                 std::to_string(busy) + R"("})");

    // Has to exist before the second bridge starts, since the messages about ports are written
    // during start-up.
    LogCapture log;
    auto settings = BridgeUnderTest::quick_settings();
    // The ports are tried in order, and 0 lets the system pick a free one.
    settings.ports = {busy, 0};
    BridgeUnderTest second(settings);
    EXPECT_NE(second.port(), 0);
    EXPECT_NE(second.port(), busy);
    EXPECT_TRUE(log.contains("[BRIDGE] Port " + std::to_string(busy) + " unavailable on 127.0.0.1: "));
    EXPECT_TRUE(log.contains("[BRIDGE] Listening on http://127.0.0.1:" + std::to_string(second.port())));

    // The second bridge is still running, so neither port can be bound and the third ends by
    // itself.
    settings.ports = {busy, second.port()};
    BridgeUnderTest third(settings);
    // stop() joins the thread and returns the text the server ended with, which names both ports
    // it tried.
    EXPECT_EQ(third.stop(), "Could not bind bridge server on 127.0.0.1:" + std::to_string(busy) +
                                " or 127.0.0.1:" + std::to_string(second.port()));
    EXPECT_TRUE(log.contains("ERROR kestro_vadu_lib] [BRIDGE] Could not bind bridge server on "));
    EXPECT_EQ(get_bridge_status(third.app().state()).dump(), R"({"running":false,"port":null,"baseUrl":null})");
}

TEST(BridgeServer, IdleAndSlowPeersDoNotStarveHealth) {
    auto settings = BridgeUnderTest::quick_settings();
    // Far below the 1000 idle connections made next, so the cap is reached early and stays
    // reached.
    settings.max_connections = 64;
    BridgeUnderTest bridge(settings);
    const std::string health = "GET /health HTTP/1.1\r\n" + bridge.host_line() + "\r\n";

    std::vector<RawClient> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(bridge.port());
        ASSERT_TRUE(idle.back().connected()) << i;
    }
    std::atomic<bool> stop{false};
    // Sends one byte a second and looks at stop every 100 ms, so the join at the end of the test
    // is short. A failed send means the bridge has dropped this connection, and the thread simply
    // ends.
    std::jthread slow([&] {
        RawClient c(bridge.port());
        const std::string request = health;
        for (char ch : request) {
            if (stop || !c.send(std::string_view(&ch, 1))) return;
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 3s;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = http_exchange(bridge.port(), health, 2s);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
        // A tighter bound than the 2 s the client would wait: an answer that comes but is late
        // counts as a failure.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        ++answered;
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    // With a pause of 50 ms, at most about 60 rounds fit in 3 s. More than 20 means that a round
    // took less than 150 ms on average.
    EXPECT_GT(answered, 20);
    // The bridge serves no more connections at once than its cap: the
    // oldest idle ones were closed to make room.
    std::size_t closed = 0;
    for (auto& c : idle) {
        pollfd p{c.fd(), POLLIN, 0};
        // A timeout of 0 asks without waiting. The bridge sends nothing to an idle peer unless it
        // is finished with it, so a readable socket means a closed connection.
        if (::poll(&p, 1, 0) == 1) ++closed;
    }
    // At most 64 of the 1000 can still be open, so at least 936 must be readable.
    EXPECT_GE(closed, 1000u - settings.max_connections);
}

TEST(BridgeServer, AtTheCapTheNextConnectionEvictsTheOldestStillReading) {
    auto settings = BridgeUnderTest::quick_settings();
    settings.max_connections = 3;
    // Longer than the test runs, so a closed connection was evicted and did not time out.
    settings.read_deadline = 60s;
    BridgeUnderTest bridge(settings);
    auto closed = [](const RawClient& c) {
        pollfd p{c.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    // Connections are accepted in the order they were made: once one is
    // seen closed, the bridge has taken every connection made before the
    // one that pushed it out.
    std::vector<RawClient> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(bridge.port());
    // Having sent something does not protect a connection: its age decides, as long as its request
    // is incomplete.
    clients[0].send("GET /health HTTP/1.1\r\n");  // half a request: still reading
    clients.emplace_back(bridge.port());
    // The eviction happens on the bridge's thread, so it is waited for; the clients that must stay
    // open are checked right after.
    ASSERT_TRUE(testing::eventually([&] { return closed(clients[0]); }));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(closed(clients[i])) << i;

    // Clients 1, 2 and 3 fill the cap now, so the fifth connection pushes out client 1.
    clients.emplace_back(bridge.port());
    ASSERT_TRUE(testing::eventually([&] { return closed(clients[1]); }));
    for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(closed(clients[i])) << i;

    // A request still gets its answer at the cap.
    auto reply = http_exchange(bridge.port(), "GET /health HTTP/1.1\r\n" + bridge.host_line() + "\r\n");
    // This request is itself one connection too many and pushes out client 2. Its answer arrives
    // after that, so the next check needs no waiting.
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_TRUE(closed(clients[2]));
    for (std::size_t i = 3; i < 5; ++i) EXPECT_FALSE(closed(clients[i])) << i;
}

// The limit applies to the whole process, so the test and the bridge draw on the same descriptors.
// The bridge must neither end nor lose the waiting connection.
TEST(BridgeServer, RunningOutOfDescriptorsPausesAccepting) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers probe memory through a pipe: with no descriptor left
    // their checks report faults that are not there.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    LogCapture log;
    BridgeUnderTest bridge;
    const std::string request = "GET /health HTTP/1.1\r\n" + bridge.host_line() + "\r\n";
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    // Lowers the soft limit only, which may be raised again up to the hard one, and keeps the
    // number of filler files small.
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor but one is taken; the client takes the last, so the
    // bridge's accept finds none.
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    // Makes sure the loop stopped because descriptors ran out and not for some other reason.
    ASSERT_EQ(errno, EMFILE);
    ::close(filler.back());
    filler.pop_back();
    RawClient waiting(bridge.port());
    // The kernel completes the handshake for a listening socket by itself, so the client is
    // connected although the bridge has not accepted it.
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(request));
    // No value means open but silent. Had the bridge ended, its listening socket would have closed
    // and read_all would have returned a string.
    EXPECT_EQ(waiting.read_all(300ms), std::nullopt) << "nothing can be accepted yet";

    // Frees the descriptors the bridge is waiting for. The request already lies in the socket's
    // buffer, so the client need not send it again.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(status_line(waiting.read_all()), "HTTP/1.1 200 OK");
    // A fresh connection shows that accepting goes on after the pause and did not just serve the
    // one in the queue.
    EXPECT_EQ(status_line(http_exchange(bridge.port(), request)), "HTTP/1.1 200 OK");
    EXPECT_FALSE(log.contains("Bridge accept failed"));
}

// Three groups: errors that concern a single connection or the network are tried again at once,
// shortages wait, and errors of the listening socket itself end the bridge.
TEST(BridgeServer, AcceptErrorsOfOneConnectionDoNotEndTheBridge) {
    using A = AcceptErrorAction;
    // Shortages must not be retried at once: the connection stays in the queue, so accept would
    // fail again immediately and the loop would spin. With EBADF, EINVAL or ENOTSOCK no later call
    // can succeed.
    const std::pair<int, A> cases[] = {
        {ECONNABORTED, A::Retry}, {EPROTO, A::Retry}, {ENETDOWN, A::Retry}, {EHOSTUNREACH, A::Retry},
        {ENETUNREACH, A::Retry},  {EMFILE, A::Pause}, {ENFILE, A::Pause},   {ENOBUFS, A::Pause},
        {ENOMEM, A::Pause},       {EBADF, A::End},    {EINVAL, A::End},     {ENOTSOCK, A::End},
    };
    for (auto [error, action] : cases) EXPECT_EQ(accept_error_action(error), action) << error;
}

}  // namespace
}  // namespace kestro_vadu::bridge
