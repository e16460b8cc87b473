/*
 * Exercises the API client against local fake servers: its shared token state, request headers,
 * the refresh after a 401, stopping, and streamed uploads. Most request tests follow one path: the
 * platform refuses the client's token, the client posts its refresh token to the token endpoint,
 * stores what comes back and repeats the request once. The tests then compare what the server
 * received, what the client and the credential store hold, and what was logged.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "agent/agent_config.h"
#include "base/tasks.h"
#include "secure_storage/credentials.h"
#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace kestro_vadu::api {
namespace {

using testing::FakeCredentialStore;
using testing::FakePlatform;
using testing::LogCapture;
using testing::Reply;
using namespace std::chrono_literals;

TEST(ApiClientState, BaseUrlLosesOnlyTrailingSlashes) {
    // The two slashes after the scheme stay. A text without a scheme is also taken as it is, and
    // only fails when a request is made.
    EXPECT_EQ(ApiClient("https://files.example.com///").base_url(), "https://files.example.com");
    EXPECT_EQ(ApiClient("files.example.com").base_url(), "files.example.com");
    EXPECT_EQ(ApiClient("https://x.example").api_url("/lock/7?all"), "https://x.example/api/lock/7?all");
}

TEST(ApiClientState, TokensAndTheInvalidMark) {
    ApiClient c("https://x.example");
    EXPECT_FALSE(c.access_token());
    EXPECT_FALSE(c.is_auth_invalid());
    c.set_tokens("a1", "r1");
    // Setting only an access token keeps the refresh token from the call before.
    c.set_tokens("a2");
    auto st = c.auth_state();
    EXPECT_EQ(st.access_token, "a2");
    EXPECT_EQ(st.refresh_token, "r1");

    ApiClient copy = c;  // copies share everything
    copy.set_tokens("a3");
    EXPECT_EQ(c.access_token(), "a3");
    EXPECT_TRUE(copy.same_client(c));
}

TEST(ApiClientState, AuthHeaders) {
    ApiClient c("https://x.example");
    auto none = c.auth_headers();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "Not authenticated");

    c.set_tokens("tok");
    auto h = c.auth_headers();
    ASSERT_TRUE(h);
    EXPECT_EQ(
        *h,
        (Headers{{"Authorization", "Bearer tok"}, {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"}}));

    // A line break would end the header line early, so the token is refused while the headers are
    // built, before anything is sent.
    c.set_tokens("to\nk");
    auto bad = c.auth_headers();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Invalid token header: failed to parse header value");
}

TEST(ApiClientState, ApplicationNameIsCleanedForTheUserAgent) {
    ApiClient c("https://x.example");
    std::string os = os_version_text();
    EXPECT_EQ(c.user_agent(), default_user_agent());
    // The line break and the 7F byte are dropped and the outer spaces trimmed. What is left stays
    // on one line inside the parentheses, so it cannot start a header of its own.
    c.set_app_name("  Writer\r\nX-Injected: 1\x7f ");
    EXPECT_EQ(c.app_name(), "WriterX-Injected: 1");
    EXPECT_EQ(c.user_agent(), "Kestro Vadu/1.0.0 (WriterX-Injected: 1) (" + os + ")");
    // The limit is 64 characters, so the accented letter after 100 others is cut away too.
    c.set_app_name(std::string(100, 'w') + "\xC3\xA9");
    EXPECT_EQ(c.app_name(), std::string(64, 'w'));
    // Here the accented letter is character 64 but takes bytes 64 and 65. It is kept whole, so the
    // limit counts characters, not bytes.
    c.set_app_name(std::string(63, 'w') + "\xC3\xA9" + "zz");
    EXPECT_EQ(c.app_name(), std::string(63, 'w') + "\xC3\xA9");  // cut between characters
    // A name with nothing left after cleaning counts as no name.
    c.set_app_name("\t \n");
    EXPECT_FALSE(c.app_name());
    c.set_app_name("Gedit");
    c.set_app_name(std::nullopt);
    EXPECT_EQ(c.user_agent(), default_user_agent());
}

// Starts each test with the client, the fake platform and the stored credentials agreeing on the
// same pair of tokens. A test then upsets one of the three and watches how the others follow.
class ApiClientRequests : public ::testing::Test {
protected:
    void SetUp() override {
        platform_.set_tokens("at-0", "rt-0");
        client_.set_tokens("at-0", "rt-0");
        secure_storage::Credentials c;
        c.platform = platform_.base_url();
        c.access_token = "at-0";
        c.refresh_token = "rt-0";
        c.created_at = 1;
        // A fatal failure in SetUp keeps the test body from running, so no test works with
        // credentials that were not saved.
        ASSERT_TRUE(secure_storage::save_credentials(c));
    }
    // The platform has moved on: the client's token is refused.
    void expire_token() { platform_.set_tokens("at-server", "rt-0"); }
    std::size_t account_requests() { return platform_.server().count("GET", "/api/account"); }

    FakeCredentialStore store_;
    FakePlatform platform_;
    // The added slash is cut off by the client, so refreshed tokens must still be found under the
    // plain URL used as the key in SetUp.
    ApiClient client_{platform_.base_url() + "/", ClientOptions{}};
};

TEST_F(ApiClientRequests, AnsweredRequestsPassThroughWithTheirHeaders) {
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    auto req = platform_.server().requests_to("GET", "/api/account").at(0);
    EXPECT_EQ(req.header("Authorization"), "Bearer at-0");
    EXPECT_EQ(req.header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(req.header("Pragma"), "no-cache");
    EXPECT_EQ(req.header("User-Agent"), default_user_agent());
}

TEST_F(ApiClientRequests, PutWithoutBodySendsNoContentType) {
    platform_.on_authorized("PUT", "/api/thing", Reply::json(200, "{}"));
    ASSERT_TRUE(client_.api_put("/thing"));
    // The keys are given as b, a and arrive as a, b, because nlohmann::json sorts them.
    ASSERT_TRUE(client_.api_put("/thing", nlohmann::json{{"b", 2}, {"a", 1}}));
    auto reqs = platform_.server().requests_to("PUT", "/api/thing");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].body, R"({"a":1,"b":2})");
}

TEST_F(ApiClientRequests, A401IsRefreshedOnceAndRetriedWithTheNewToken) {
    LogCapture log;
    expire_token();
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(platform_.refresh_requests(), 1u);
    auto reqs = platform_.server().requests_to("GET", "/api/account");
    // Two requests: the refused one and its repeat, which must carry the token the refresh
    // brought.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + platform_.access_token());

    auto refresh = platform_.server().requests_to("POST", "/oauth2/token").at(0);
    // The refresh is a form post that identifies itself by refresh token and client id in the
    // body; the refused access token must not go along as a header.
    EXPECT_EQ(refresh.body,
              "grant_type=refresh_token&refresh_token=rt-0&client_id=" + agent::default_agent_config().oauth_client_id);
    EXPECT_FALSE(refresh.has_header("Authorization"));

    // The rotated tokens reach the client and the credential store.
    EXPECT_EQ(client_.access_token(), platform_.access_token());
    EXPECT_EQ(client_.auth_state().refresh_token, platform_.refresh_token());
    auto stored = secure_storage::load_credentials_for(platform_.base_url());
    // Loading can fail, and can also succeed without finding an entry, so both layers are checked
    // before the entry is read.
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->access_token, platform_.access_token());
    EXPECT_EQ((*stored)->refresh_token, platform_.refresh_token());
    EXPECT_TRUE(log.contains("[AUTH] Access token rejected — attempting refresh…"));
    EXPECT_TRUE(log.contains("[AUTH] Token refreshed and persisted"));
}

TEST_F(ApiClientRequests, ConcurrentRejectionsOfOneTokenCostOneRefresh) {
    expire_token();
    // The slow refresh leaves time for the other refusals to arrive while it is still running,
    // which is when a second refresh could start.
    platform_.set_refresh_delay(300ms);
    constexpr int kRequests = 8;
    std::barrier start(kRequests);
    std::vector<int> statuses(kRequests, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            // All threads wait here until the last one is ready, so the requests leave together
            // with the old token.
            start.arrive_and_wait();
            auto r = client_.api_get("/account");
            // Each thread writes only its own element of a vector that does not change size, so no
            // lock is needed. -1 stands for a request without an answer.
            statuses[i] = r ? r->status : -1;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(platform_.refresh_requests(), 1u);
    for (int s : statuses) EXPECT_EQ(s, 200);
    // Counts successful attempts by their token, not all requests, since a late thread may already
    // start with the new token and never see a 401.
    std::size_t with_new = 0;
    for (const auto& req : platform_.server().requests_to("GET", "/api/account"))
        if (req.header("Authorization") == "Bearer " + platform_.access_token()) ++with_new;
    EXPECT_EQ(with_new, static_cast<std::size_t>(kRequests));
}

TEST_F(ApiClientRequests, ALateRejectionOfAnOldTokenRetriesWithoutRefreshing) {
    expire_token();
    ASSERT_TRUE(client_.api_get("/account"));
    ASSERT_EQ(platform_.refresh_requests(), 1u);
    // A request that was refused with the old token after the refresh had
    // already stored a new one needs no new refresh.
    EXPECT_TRUE(client_.refresh_access_token(std::string("at-0")));
    EXPECT_EQ(platform_.refresh_requests(), 1u);
    // Asked without that knowledge, the refresh compares with the token now
    // held and goes to the endpoint again.
    EXPECT_TRUE(client_.refresh_access_token());
    EXPECT_EQ(platform_.refresh_requests(), 2u);
}

TEST_F(ApiClientRequests, ARefusedRefreshMarksTheClientAndReturnsThe401) {
    struct Case {
        int status;
        const char* logged;
    };
    // A refusal and a server that is temporarily unavailable are treated alike: both mark the
    // client.
    for (const Case& c : {Case{400, "[AUTH] Token refresh failed (400 Bad Request): invalid_grant"},
                          Case{503, "[AUTH] Token refresh failed (503 Service Unavailable): invalid_grant"}}) {
        LogCapture log;
        // Puts back the tokens and clears the mark left by the round before, which would otherwise
        // make the check of the mark pass by itself.
        client_.set_tokens("at-0", "rt-0");
        expire_token();
        platform_.refuse_refresh(c.status, R"({"error":"invalid_grant"})");
        platform_.server().clear_requests();
        auto r = client_.api_get("/account");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        // A failed refresh means no repeat, so the caller gets the first 401.
        EXPECT_EQ(account_requests(), 1u);
        EXPECT_TRUE(client_.is_auth_invalid());
        EXPECT_EQ(client_.access_token(), "at-0");
        EXPECT_TRUE(log.contains(c.logged)) << c.status;
    }
}

TEST_F(ApiClientRequests, ARefusedRefreshIsLoggedWithoutTheTokensItsBodyCarries) {
    // A body without an "error" text is quoted as it is: its token values
    // must not reach the log.
    const char* bodies[] = {
        R"({"detail":"grant refused","refresh_token":"rt-leaked-1","access_token":"at-leaked-1"})",
        "detail=refused&refresh_token=rt-leaked-1&access_token=at-leaked-1",
    };
    for (const char* body : bodies) {
        LogCapture log;
        client_.set_tokens("at-0", "rt-0");
        expire_token();
        platform_.refuse_refresh(400, body);
        ASSERT_TRUE(client_.api_get("/account"));
        EXPECT_TRUE(log.contains("[AUTH] Token refresh failed (400 Bad Request)")) << body;
        // The marker proves that the body was quoted with its values replaced; without this check,
        // a log that left the body out would pass as well.
        EXPECT_TRUE(log.contains("[REDACTED]")) << body;
        EXPECT_FALSE(log.contains("rt-leaked-1")) << body;
        EXPECT_FALSE(log.contains("at-leaked-1")) << body;
    }
}

TEST_F(ApiClientRequests, TheRefreshTokenIsNotSentOnAlongARedirect) {
    // A second loopback address makes this a different host from the platform. Its answer is a
    // usable token, so following the redirect would show in the client's state.
    testing::FakeServer elsewhere("127.0.0.2");
    elsewhere.on("POST", "/oauth2/token", Reply::json(200, R"({"access_token":"at-stolen"})"));
    // Status 307 tells a client to repeat the same method and body at the new address, which would
    // hand over the refresh token.
    platform_.server().on("POST", "/oauth2/token",
                          Reply{307, "", "text/plain", {{"Location", elsewhere.base_url() + "/oauth2/token"}}, {}});
    expire_token();
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(elsewhere.requests().size(), 0u);
    EXPECT_NE(client_.access_token(), "at-stolen");
}

TEST_F(ApiClientRequests, ASuccessfulRefreshDoesNotClearAnEarlierMark) {
    expire_token();
    platform_.refuse_refresh(400, R"({"error":"invalid_grant"})");
    (void)client_.api_get("/account");
    ASSERT_TRUE(client_.is_auth_invalid());
    platform_.accept_refresh();
    // The failed refresh left the old token in place, so this request is refused again, refreshes,
    // and succeeds on its repeat.
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(client_.is_auth_invalid());  // only set_tokens clears it
}

TEST_F(ApiClientRequests, WithoutARefreshTokenOnlyTheFirst401Warns) {
    LogCapture log;
    ApiClient c(platform_.base_url());
    c.set_tokens("at-0");
    expire_token();
    // Every round gets its 401, but only the first, which sets the mark, may log the warning.
    for (int i = 0; i < 3; ++i) {
        auto r = c.api_get("/account");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    EXPECT_TRUE(c.is_auth_invalid());
    EXPECT_EQ(log.count("[AUTH] Received 401 with no refresh token — token revoked, re-pairing required"), 1u);
    EXPECT_EQ(platform_.refresh_requests(), 0u);
    // This is the token the platform now accepts, yet no request is made: setting tokens is enough
    // to clear the mark.
    c.set_tokens("at-server");
    EXPECT_FALSE(c.is_auth_invalid());
}

TEST_F(ApiClientRequests, ASecond401AfterTheRetryIsReturned) {
    // This route refuses every token, new ones included. The counts of two requests and one
    // refresh show that the client gives up and does not loop.
    platform_.server().on("GET", "/api/always", Reply::json(401, R"({"error":"no"})"));
    auto r = client_.api_get("/always");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(platform_.server().count("GET", "/api/always"), 2u);
    EXPECT_EQ(platform_.refresh_requests(), 1u);
}

TEST_F(ApiClientRequests, RefreshWithoutRotationKeepsTheRefreshToken) {
    expire_token();
    // The token answer then brings no new refresh token, so the old one must survive both in the
    // client and in the store.
    platform_.set_rotate_refresh_token(false);
    ASSERT_TRUE(client_.api_get("/account"));
    EXPECT_EQ(client_.auth_state().refresh_token, "rt-0");
    auto stored = secure_storage::load_credentials_for(platform_.base_url());
    EXPECT_EQ((*stored)->refresh_token, "rt-0");
    EXPECT_EQ((*stored)->access_token, platform_.access_token());
}

TEST_F(ApiClientRequests, UnusableRefreshAnswersChangeNothing) {
    LogCapture log;
    expire_token();
    // An answer that cannot be parsed says nothing about the refresh token. Unlike a refusal, it
    // therefore leaves the client unmarked, and the stored credentials stay as they were.
    platform_.set_token_body("<html>oops</html>");
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_FALSE(client_.is_auth_invalid());
    EXPECT_EQ(client_.access_token(), "at-0");
    EXPECT_TRUE(log.contains("[AUTH] Failed to parse refresh response: "));
    auto stored = secure_storage::load_credentials_for(platform_.base_url());
    EXPECT_EQ((*stored)->access_token, "at-0");
}

TEST_F(ApiClientRequests, RefreshAfterAStoreFailureStillUsesTheNewToken) {
    LogCapture log;
    expire_token();
    // Only saving fails. The new token is already held in memory, so the repeat succeeds and the
    // failure is just logged.
    store_->fail_writes("store refused");
    auto r = client_.api_get("/account");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(log.contains("[AUTH] Token refreshed but keyring update failed: keyring error: store refused"));
}

TEST(ApiClientFailures, TransportErrorsNameTheMethodAndUrl) {
    int port;
    {
        // The server lives only in this block. Its port is free again afterwards, so a connection
        // to it should be refused.
        testing::FakeServer gone;
        port = gone.port();
    }
    ApiClient c("http://127.0.0.1:" + std::to_string(port));
    c.set_tokens("t");
    auto r = c.api_delete("/lock/1?all");
    ASSERT_FALSE(r);
    // Only the start of the message is fixed, as the reason that follows comes from the transport.
    std::string prefix = "DELETE http://127.0.0.1:" + std::to_string(port) + "/api/lock/1?all failed: ";
    EXPECT_EQ(r.error().text.rfind(prefix, 0), 0u) << r.error().text;

    ApiClient no_scheme("files.example.com");
    no_scheme.set_tokens("t");
    auto bad = no_scheme.api_get("/account");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text,
              "GET files.example.com/api/account failed: builder error: invalid URL: relative URL without a base");

    // No tokens are set, so the call ends before a connection is tried, and the error has no
    // method or URL in front.
    ApiClient never("http://127.0.0.1:1");
    auto na = never.api_post("/x", nlohmann::json::object());
    ASSERT_FALSE(na);
    EXPECT_EQ(na.error().text, "Not authenticated");
}

TEST(ApiClientFailures, RefreshWithTheTokenEndpointDownIsLogged) {
    LogCapture log;
    testing::FakeServer api;
    // This is the only route, so the token endpoint does not exist here. Its 404 marks the client
    // like any other refused refresh, and its plain text body is quoted in the log.
    api.on("GET", "/api/account", Reply::json(401, "{}"));
    ApiClient c(api.base_url());
    c.set_tokens("a", "r");
    auto r = c.api_get("/account");  // the fake answers 404 at the token URL
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c.is_auth_invalid());
    EXPECT_TRUE(log.contains("[AUTH] Token refresh failed (404 Not Found): no route"));
}

// ---- uploads -------------------------------------------------------------

TEST(ApiClientStop, TheStopTokenEndsRequestsOnAllThreeClients) {
    testing::SilentServer server;
    for (Channel channel : {Channel::Api, Channel::Download, Channel::Upload}) {
        // A new runtime for each channel, because a stop token that has been triggered cannot be
        // reset.
        base::TaskRuntime runtime;
        ClientOptions options;
        options.stop = runtime.stop_token();
        ApiClient client(server.base_url(), options);
        std::optional<std::variant<Response, TransportError>> result;
        // The task ignores its own token. The request can only end early through the one handed to
        // the client in the options.
        runtime.spawn("stalled", [&](std::stop_token) {
            Request r;
            r.url = client.api_url("/stall");
            result = client.channel(channel).execute(r);
        });
        // Gives the request time to get under way, so that the stop interrupts a running transfer
        // and not one that has yet to begin.
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        // The result is written by the task and read after this call, so the test relies on stop
        // returning only once the task has ended.
        runtime.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << static_cast<int>(channel);
        ASSERT_TRUE(result);
        EXPECT_TRUE(std::holds_alternative<TransportError>(*result)) << static_cast<int>(channel);
    }
}

TEST(UploadLimits, GrowWithTheSize) {
    // The values fit one second per 32768 bytes, rounded down, with a floor of 120 s: 3,964,928 /
    // 32768 is exactly 121, one byte less still gives 120, and 104,857,600 / 32768 is 3200.
    EXPECT_EQ(upload_time_limit(0), 120s);
    EXPECT_EQ(upload_time_limit(3'964'927), 120s);
    EXPECT_EQ(upload_time_limit(3'964'928), 121s);
    EXPECT_EQ(upload_time_limit(104'857'600), 3200s);
}

TEST(BodyStreams, BufferIsCopiedOutInChunks) {
    // One byte more than a full chunk of 65536, so the stream gives 65536 bytes, then 1, then an
    // empty chunk as its end. The end adds no progress report.
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(65537, 7);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    ProgressReporter p{[&](std::uint64_t s, std::uint64_t t) { reports.emplace_back(s, t); }, 65537, 0, std::nullopt};
    auto next = buffer_chunk_stream(buf, p);
    EXPECT_EQ(next()->size(), 65536u);
    EXPECT_EQ(next()->size(), 1u);
    EXPECT_EQ(next()->size(), 0u);
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{65536, 65537}, {65537, 65537}}));

    // An empty body starts with the end chunk, so progress is never reported.
    int calls = 0;
    auto empty = buffer_chunk_stream(std::make_shared<const std::string>(),
                                     ProgressReporter{[&](auto, auto) { ++calls; }, 0, 0, std::nullopt});
    EXPECT_EQ(empty()->size(), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(BodyStreams, ProgressReportsOncePerWholePercent) {
    std::vector<std::uint64_t> sent;
    ProgressReporter p{[&](std::uint64_t s, std::uint64_t) { sent.push_back(s); }, 1000, 0, std::nullopt};
    for (int i = 0; i < 1000; ++i) p.advance(1);
    // With a total of 1000 a percent is ten bytes: one report at the first byte for 0 %, then one
    // at 10, 20 and so on to 1000, which makes 101.
    EXPECT_EQ(sent.size(), 101u);  // 0 % on the first byte, then each percent
    p.advance(500);                // past the total: still 100 %
    EXPECT_EQ(sent.size(), 101u);
    // With a total of 0 there is no percentage to work out. The first advance reports once and the
    // second adds nothing, so the count goes from 101 to 102.
    ProgressReporter zero{[&](std::uint64_t s, std::uint64_t) { sent.push_back(s); }, 0, 0, std::nullopt};
    zero.advance(10);
    zero.advance(10);
    EXPECT_EQ(sent.size(), 102u);
}

TEST(Upload, FileIsStreamedWithItsSizeAndProgress) {
    testing::TempDir dir;
    auto path = dir.path() / "doc.bin";
    std::string content(200'000, '\0');
    // Neighbouring bytes differ, and zero and high bytes occur, so a dropped byte or handling as
    // text would show when the body is compared.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    testing::write_file(path, content);
    testing::FakeServer server;
    server.on("PUT", "/upload", Reply::json(200, R"({"ok":true})"));
    ApiClient c(server.base_url());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto r = c.upload_body(server.base_url() + "/upload", {{"Authorization", "Bearer t"}}, "UA/1", path, content.size(),
                           [&](std::uint64_t s, std::uint64_t t) { reports.emplace_back(s, t); });
    ASSERT_TRUE(r) << r.error().text;
    auto req = server.requests_to("PUT", "/upload").at(0);
    EXPECT_EQ(req.body, content);
    EXPECT_EQ(req.header("Content-Length"), "200000");
    EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.header("User-Agent"), "UA/1");
    EXPECT_EQ(req.header("Authorization"), "Bearer t");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{200000}, std::uint64_t{200000}));
    // Each step is at most one chunk and reaches a new whole percent. Full chunks would report at
    // 32, 65, 98 and 100 %.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i].first - reports[i - 1].first, 65536u);
        EXPECT_NE(reports[i].first * 100 / 200000, reports[i - 1].first * 100 / 200000);
    }
}

TEST(Upload, AFileThatNoLongerHasItsMeasuredSizeIsNotSent) {
    testing::TempDir dir;
    auto path = dir.path() / "doc.bin";
    testing::write_file(path, std::string(100'000, 'x'));
    testing::FakeServer server;
    server.on("PUT", "/upload", Reply::json(200, "{}"));
    ApiClient c(server.base_url());
    // Measured before the editor saved again: once shorter, once longer.
    for (std::uint64_t measured : {std::uint64_t{99'999}, std::uint64_t{100'001}}) {
        auto r = c.upload_body(server.base_url() + "/upload", {}, "UA", path, measured);
        ASSERT_FALSE(r) << measured;
        EXPECT_NE(r.error().text.find("the local file changed while it was being sent"), std::string::npos)
            << r.error().text;
        // Marked as worth retrying, since a new attempt can measure the file again.
        EXPECT_TRUE(r.error().retryable);
    }
    // The mismatch must be found before the server records a request, so it never holds a partial
    // document.
    EXPECT_EQ(server.count("PUT", "/upload"), 0u);
}

TEST(Upload, EmptyAndMissingFiles) {
    testing::TempDir dir;
    auto empty = dir.path() / "empty";
    testing::write_file(empty, "");
    testing::FakeServer server;
    server.on("PUT", "/upload", Reply::json(200, "{}"));
    ApiClient c(server.base_url());
    int calls = 0;
    // An empty file is a valid upload: it is sent with an explicit length of 0, and the progress
    // callback stays silent.
    auto r = c.upload_body(server.base_url() + "/upload", {}, "UA", empty, 0, [&](auto, auto) { ++calls; });
    ASSERT_TRUE(r);
    EXPECT_EQ(server.requests_to("PUT", "/upload").at(0).header("Content-Length"), "0");
    EXPECT_EQ(calls, 0);

    auto missing = c.upload_body(server.base_url() + "/upload", {}, "UA", dir.path() / "nope", 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Failed to read local file: No such file or directory");
    // Still the one request from the empty file, so the missing file failed before anything was
    // sent.
    EXPECT_EQ(server.count("PUT", "/upload"), 1u);
}

}  // namespace
}  // namespace kestro_vadu::api
