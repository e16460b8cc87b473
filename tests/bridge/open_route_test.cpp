/*
 * Checks what handle_open_request answers and what it leaves behind for one edit request. Values
 * are trimmed and checked first; then the platform's host is looked up among the clients, and the
 * request is either emitted as an event or queued. A nonce is also pinged to the paired platform,
 * apart from that choice and possibly after the reply, so the tests wait for the fake servers to
 * count it.
 */
#include "bridge/open_route.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/pending_requests.h"
#include "i18n/i18n.h"
#include "secure_storage/platform_key.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"

namespace kestro_vadu::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::FakeServer;
using testing::Reply;

class OpenRoute : public ::testing::Test {
protected:
    // The fixed time reappears as the last field of a queued request, and the language is set
    // because an error text is compared word for word.
    OpenRoute() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {
        i18n::set_current_language("en");
    }
    // Clients are keyed by host, so a request finds its client whatever scheme, port or path it
    // names. The token is what the ping's Authorization header must carry.
    void pair(const std::string& base) {
        api::ApiClient c(base);
        c.set_tokens("tok");
        app_.state().clients->lock()->insert_or_assign(secure_storage::platform_host_of(base), c);
    }
    OpenOutcome open(BridgeVaduRequest r) { return handle_open_request(app_, r, clock_); }
    // Returns a copy taken under the lock, so no check holds the lock while the handler runs.
    std::vector<PendingVaduRequest> queue() { return *app_.state().pending_vadu_requests->lock(); }
    FakeApplication app_;
    testing::FakeClock clock_;
};

TEST_F(OpenRoute, BlankRequiredParametersAreRefusedBeforeAnythingHappens) {
    struct Case {
        BridgeVaduRequest request;
        const char* error;
    };
    // With both values blank, the second case shows that fileId is checked first.
    const Case cases[] = {
        {{" \t", "0", "p", std::nullopt}, "fileId is required"},
        {{"", "0", "", std::nullopt}, "fileId is required"},
        {{"1", "0", "\xE3\x80\x80", std::nullopt}, "platformUrl is required"},  // U+3000 is white space
    };
    for (const auto& c : cases) {
        auto out = open(c.request);
        EXPECT_EQ(out.status, 400);
        EXPECT_EQ(out.reply.error, c.error);
        EXPECT_FALSE(out.reply.ok);
    }
    EXPECT_EQ(app_.panel_shown(), 0);
    EXPECT_TRUE(queue().empty());
}

TEST_F(OpenRoute, RoadsByClientAndFrontEnd) {
    FakeServer platform("127.0.0.2");
    platform.on("POST", "/api/vadu/ping", Reply::empty(204));
    pair(platform.base_url());
    // Ready front end, paired platform: the event, cleaned.
    app_.state().frontend_ready->store(true);
    auto out = open({" 7 ", "  ", "127.0.0.2//", " n1 "});
    EXPECT_EQ(out.status, 202);
    EXPECT_TRUE(out.reply.ok && out.reply.accepted && !out.reply.error);
    auto events = app_.events_named("vadu-request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], vadu_request_payload("7", "0", "https://127.0.0.2", "n1"));
    EXPECT_TRUE(queue().empty());

    // Not ready: accepted and queued with its nonce, which is pinged all
    // the same.
    app_.state().frontend_ready->store(false);
    // Only the trailing slash goes: the http scheme and the path /x are kept in the queued
    // address.
    out = open({"8", "f", "http://127.0.0.2/x/", "n2"});
    EXPECT_EQ(out.status, 202);
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0], (PendingVaduRequest{"8", "f", "http://127.0.0.2/x", "n2", 1'700'000'000}));

    // No client: 401 with the not-paired text, queued all the same.
    app_.state().frontend_ready->store(true);
    // A blank nonce is stored as none, and a ready front end gets no event without a client.
    out = open({"9", "0", "https://127.0.0.3", "   "});
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.reply.error, "Application not paired — start pairing from the agent");
    EXPECT_FALSE(out.reply.accepted);
    ASSERT_EQ(queue().size(), 2u);
    EXPECT_EQ(queue()[1].nonce, std::nullopt);
    EXPECT_EQ(app_.events_named("vadu-request").size(), 1u);
    EXPECT_EQ(app_.panel_shown(), 3);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (platform.count("POST", "/api/vadu/ping") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The two pings belong to n1 and n2; the third request had neither a nonce nor a client.
    EXPECT_EQ(platform.count("POST", "/api/vadu/ping"), 2u);
}

TEST_F(OpenRoute, NonceIsPingedOnlyForAPairedPlatformAndAtItsOwnAddress) {
    FakeServer platform("127.0.0.2");
    platform.on("POST", "/api/vadu/ping", Reply::empty(204));
    // A live server that would accept the ping, so one sent to the unpaired address would be
    // counted rather than lost.
    FakeServer elsewhere("127.0.0.3");
    elsewhere.on("POST", "/api/vadu/ping", Reply::empty(204));
    pair(platform.base_url());
    // The request names the paired host under another scheme and port: the
    // token goes to the address the account was paired with, nowhere else.
    open({"1", "0", "https://127.0.0.2:1", "n"});
    open({"2", "0", elsewhere.base_url(), "n"});  // not paired: no ping
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (platform.count("POST", "/api/vadu/ping") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The loop stops at the first ping; this pause gives a stray second one time to arrive before
    // the exact counts are checked.
    std::this_thread::sleep_for(100ms);
    // Fatal on a mismatch, because the next line indexes the first request.
    ASSERT_EQ(platform.count("POST", "/api/vadu/ping"), 1u);
    EXPECT_EQ(platform.requests_to("POST", "/api/vadu/ping")[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(elsewhere.count("POST", "/api/vadu/ping"), 0u);
}

}  // namespace
}  // namespace kestro_vadu::bridge
