/*
 * Exercises the queue that holds edit requests until the front end is ready, the replay that works
 * through it, and the ping that reports a nonce to the platform. Deferred requests go into a
 * vector shared through the application state and guarded by its lock. The replay takes them out,
 * drops the stale ones, emits those whose platform has a client and puts the rest back. Pings of a
 * replay run in the background, so those tests poll for the outcome, while ping_server can be
 * checked as soon as it returns.
 */
#include "bridge/pending_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "secure_storage/platform_key.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace kestro_vadu::bridge {
namespace {

using testing::FakeApplication;
using testing::FakeClock;
using testing::FakeServer;
using testing::LogCapture;
using testing::Reply;
using namespace std::chrono_literals;

// Entry times and the fake clock are both set relative to this count of seconds, so an age in a
// test is a plain difference.
constexpr std::uint64_t kNow = 1'700'000'000;

FakeClock clock_at(std::uint64_t t) {
    return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

// The steady clock keeps the limit right even if the wall time is changed. The condition is tried
// once more after the deadline, so a result that arrives during the last sleep still counts. It
// may run hundreds of times and must have no side effects.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The time defaults to kNow, which makes an entry zero seconds old, so a test that is not about
// age never loses it as stale.
PendingVaduRequest req(std::string file, std::string platform, std::optional<std::string> nonce = std::nullopt,
                       std::uint64_t at = kNow, std::string folder = "0") {
    return PendingVaduRequest{std::move(file), std::move(folder), std::move(platform), std::move(nonce), at};
}

class PendingQueue : public ::testing::Test {
protected:
    // Returns a copy made under the lock, which is released when the statement ends; an assertion
    // on the result therefore never blocks a defer or a replay.
    std::vector<PendingVaduRequest> queue() { return *app_.state().pending_vadu_requests->lock(); }
    void defer(PendingVaduRequest r) { defer_vadu_request(std::move(r), app_.state().pending_vadu_requests); }
    // The client is filed under the host key derived from its address. A platform counts as paired
    // when that key is found, whatever scheme or port the request names.
    void add_client(const std::string& base, std::string token = "tok") {
        api::ApiClient c(base);
        c.set_tokens(std::move(token));
        app_.state().clients->lock()->insert_or_assign(secure_storage::platform_host_of(base), c);
    }
    FakeApplication app_;
};

// Platforms match by host key, so letter case, scheme and a final slash make no difference. A
// repeat moves the time forward from 10 to 20 but leaves the first folder and platform text alone.
// The nonce changes when the newcomer brings one: n1 survives a request without a nonce, then
// gives way to n2.
TEST_F(PendingQueue, SameFileAndPlatformRefreshesTheFirstEntry) {
    LogCapture log;
    defer(req("1", "https://Files.Example.com", "n1", 10, "f-first"));
    defer(req("1", "http://files.example.com/", std::nullopt, 20, "f-second"));
    EXPECT_EQ(queue(), (std::vector<PendingVaduRequest>{req("1", "https://Files.Example.com", "n1", 20, "f-first")}));
    defer(req("1", "files.example.com", "n2", 30));
    EXPECT_EQ(queue()[0].nonce, "n2");
    defer(req("1", "https://other.example"));
    defer(req("01", "https://files.example.com"));  // ids compare exactly
    EXPECT_EQ(queue().size(), 3u);
    // Five requests were deferred but three lines logged: the two that refreshed an entry do not
    // write this line.
    EXPECT_EQ(log.count("[QUEUE] Deferring edit-request for file="), 3u);
}

TEST_F(PendingQueue, AtCapacityTheOldestIsDropped) {
    LogCapture log;
    for (int i = 0; i < 32; ++i) defer(req(std::to_string(i), "https://p.example"));
    defer(req("0", "https://p.example", "refresh"));  // refreshes, drops nothing
    EXPECT_EQ(queue().size(), 32u);
    // A refresh leaves the entry where it stands. Entry 0 is still at the front despite its recent
    // refresh, so it is the one to go and entry 1 becomes the first.
    defer(req("new", "https://p.example"));
    auto q = queue();
    ASSERT_EQ(q.size(), 32u);
    EXPECT_EQ(q.front().file_id, "1");
    EXPECT_EQ(q.back().file_id, "new");
    EXPECT_TRUE(log.contains(
        "[QUEUE] Pending edit-requests at capacity — dropping oldest (file=0 platform=https://p.example)"));
}

TEST_F(PendingQueue, ReplayWaitsForTheFrontEnd) {
    add_client("https://p.example");
    // This entry is long stale, yet it must stay queued: readiness is checked before age, so a
    // replay that comes too early drops nothing.
    defer(req("1", "https://p.example", std::nullopt, 1));
    auto clock = clock_at(kNow);
    EXPECT_EQ(replay_pending_vadu_requests(app_, clock), 0u);
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(PendingQueue, ReplayEmitsPairedDropsStaleAndKeepsTheRest) {
    LogCapture log;
    add_client("https://paired.example");
    app_.state().frontend_ready->store(true);
    // The age limit is inclusive: 300 seconds is still replayed, 301 is dropped.
    defer(req("a", "https://paired.example", std::nullopt, kNow - 300, "9"));
    defer(req("b", "https://paired.example", std::nullopt, kNow - 301));
    defer(req("c", "https://unpaired.example", std::nullopt, kNow - 10));
    // Age is looked at before pairing, so a stale request goes even though its platform is not
    // paired and it would otherwise be kept.
    defer(req("d", "https://unpaired.example", std::nullopt, kNow - 400));
    // The times are unsigned, so a plain kNow - at would wrap round to a huge age and drop this
    // entry; it has to count as fresh.
    defer(req("e", "https://paired.example", std::nullopt, kNow + 50));  // the clock was set back
    auto clock = clock_at(kNow);
    EXPECT_EQ(replay_pending_vadu_requests(app_, clock), 2u);
    auto emitted = app_.events_named("vadu-request");
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], (nlohmann::json{{"fileId", "a"},
                                          {"folderId", "9"},
                                          {"platformUrl", "https://paired.example"},
                                          {"platformHost", "paired.example"},
                                          {"nonce", nullptr}}));
    EXPECT_EQ(emitted[1]["fileId"], "e");
    EXPECT_TRUE(log.contains("[FLUSH] Dropping stale edit-request for file=b (301s old)"));
    EXPECT_TRUE(log.contains("[FLUSH] Dropping stale edit-request for file=d (400s old)"));
    EXPECT_TRUE(log.contains("[FLUSH] Replaying edit-request for file=a platform=https://paired.example"));
    auto left = queue();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].file_id, "c");
}

TEST_F(PendingQueue, ReplayedNoncesArePingedAtTheClientsAddress) {
    testing::FakePlatform platform("127.0.0.2");
    // A refusal from the platform is good enough here: the outcome of a ping is logged and does
    // not hold back the event.
    platform.server().on("POST", "/api/vadu/ping", Reply::json(404, "{}"));
    add_client(platform.base_url(), "live-token");
    app_.state().frontend_ready->store(true);
    std::string port = std::to_string(platform.server().port());
    // Same platform key, another port and scheme: the token must not go there.
    defer(req("a", "HTTPS://127.0.0.2:1/", "nonce-a"));
    LogCapture log;
    auto clock = clock_at(kNow);
    EXPECT_EQ(replay_pending_vadu_requests(app_, clock), 1u);
    // The ping leaves on another thread. The assertion has to stop the test on failure, because
    // at(0) below needs a recorded request.
    ASSERT_TRUE(eventually([&] { return platform.server().count("POST", "/api/vadu/ping") == 1; }));
    auto ping = platform.server().requests_to("POST", "/api/vadu/ping").at(0);
    EXPECT_EQ(ping.body, R"({"nonce":"nonce-a"})");
    EXPECT_EQ(ping.header("Authorization"), "Bearer live-token");
    EXPECT_EQ(ping.header("Content-Type"), "application/json");
    // The server counts the request before the client has read the answer, so the log line can
    // come later and needs a wait of its own.
    ASSERT_TRUE(eventually(
        [&] { return log.contains("[PING] POST " + platform.base_url() + "/api/vadu/ping → 404 Not Found"); }));
    EXPECT_EQ(app_.events_named("vadu-request").at(0)["nonce"], "nonce-a");
}

// An application whose front end defers a new request while the replay
// emits: that request lands in the emptied queue, ahead of the entries the
// replay puts back.
class DeferringApp final : public agent::Application {
public:
    agent::AppState& state() override { return inner.state(); }
    base::TaskRuntime& runtime() override { return inner.runtime(); }
    const agent::AgentConfig& config() const override { return inner.config(); }
    // Defers first and passes the event on afterwards. This takes the queue's lock in the middle
    // of a replay, so the replay must not be holding it while it emits.
    void emit(std::string_view event, const nlohmann::json& payload) override {
        defer_vadu_request(req("z", "https://late.example"), inner.state().pending_vadu_requests);
        inner.emit(event, payload);
    }
    void show_panel() override {}
    FakeApplication inner;
};

TEST(PendingReplay, EntriesSetAsideGoBehindRequestsDeferredDuringThePass) {
    DeferringApp app;
    auto& st = app.state();
    st.frontend_ready->store(true);
    api::ApiClient c("https://paired.example");
    st.clients->lock()->emplace("paired.example", c);
    defer_vadu_request(req("x", "https://unpaired.example"), st.pending_vadu_requests);
    defer_vadu_request(req("y", "https://paired.example"), st.pending_vadu_requests);
    auto clock = clock_at(kNow);
    // Entry x is set aside and y is emitted, which brings in z. The pass returns 1 because z came
    // too late to be part of it, and x then goes behind z.
    EXPECT_EQ(replay_pending_vadu_requests(app, clock), 1u);
    auto q = *st.pending_vadu_requests->lock();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].file_id, "z");
    EXPECT_EQ(q[1].file_id, "x");
}

TEST(Ping, UrlAndOutcomeLines) {
    FakeServer server("127.0.0.1");
    server.on("POST", "/api/vadu/ping", Reply::json(500, "{}"));
    LogCapture log;
    // The two slashes at the end must not show up in the request path. This form returns after the
    // exchange is over, so no polling is needed.
    ping_server(server.base_url() + "//", "n", std::nullopt);
    auto sent = server.requests_to("POST", "/api/vadu/ping");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    // An error status is still an answer and is logged with its phrase; the word "failed" is for a
    // ping that got none.
    EXPECT_TRUE(log.contains("[PING] POST " + server.base_url() + "/api/vadu/ping → 500 Internal Server Error"));
    EXPECT_FALSE(log.contains("failed"));

    std::string dead;
    {
        // The server stops at the end of this block, which leaves an address where nothing
        // listens.
        FakeServer gone;
        dead = gone.base_url();
    }
    ping_server(dead, "n", "t");
    EXPECT_TRUE(log.contains("[PING] POST " + dead + "/api/vadu/ping failed: "));
}

TEST(Ping, ANonceThatIsNotUtf8EndsInALoggedErrorNotAnException) {
    // The nonce comes from an edit request: any bytes.
    FakeServer server("127.0.0.1");
    server.on("POST", "/api/vadu/ping", Reply::empty(204));
    LogCapture log;
    // The byte C3 announces a two-byte character, but 28 is no continuation byte. The JSON library
    // throws when it dumps such text, and that has to be caught before anything is sent.
    ASSERT_NO_THROW(ping_server(server.base_url(), "n\xC3\x28", "t"));
    EXPECT_TRUE(log.contains("[PING] POST " + server.base_url() +
                             "/api/vadu/ping failed: builder error: the JSON body holds text that is not valid UTF-8"));
    EXPECT_EQ(server.count("POST", "/api/vadu/ping"), 0u);
}

TEST(Ping, LookupFormSendsNothingForAnUnpairedPlatform) {
    FakeApplication app;
    FakeServer server("127.0.0.2");
    server.on("POST", "/api/vadu/ping", Reply::empty(204));
    ping_server_task(app.runtime(), server.base_url(), "n", app.state().clients);
    // That nothing arrives cannot be polled for; the pause gives a task sent by mistake time to
    // reach the server.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.count("POST", "/api/vadu/ping"), 0u);

    api::ApiClient c(server.base_url());
    app.state().clients->lock()->emplace("127.0.0.2", c);  // no token: no Authorization
    // The address passed here has port 1, yet the ping reaches the server: the argument serves to
    // find the client, whose own address is then used.
    ping_server_task(app.runtime(), "http://127.0.0.2:1", "n", app.state().clients);
    ASSERT_TRUE(eventually([&] { return server.count("POST", "/api/vadu/ping") == 1; }));
    EXPECT_FALSE(server.requests_to("POST", "/api/vadu/ping").at(0).has_header("Authorization"));
}

}  // namespace
}  // namespace kestro_vadu::bridge
