/*
 * Runs pairing from end to end over HTTP fakes on loopback addresses: a code goes to a list of
 * relays, the relay that knows it answers with a platform address and an authorization code, and
 * the platform trades that for tokens. Tests on the shared fixture script those answers, call
 * `pair_with_code`, and then look at the error text, the credential store, the pairing flag, the
 * registered clients, the pending files and the log. Work that goes on after the call has
 * returned, such as fetching the account or sending pings, is waited for by polling. The last
 * tests need no fixture and check masking, redaction and error wording on plain strings.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/flags.h"
#include "api/registry.h"
#include "bridge/pending_requests.h"
#include "cache/local_files.h"
#include "i18n/i18n.h"
#include "pairing/account_commands.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"
#include "support/eventually.h"
#include "support/fake_application.h"
#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::pairing {
namespace {

using testing::FakeApplication;
using testing::FakeCredentialStore;
using testing::FakePlatform;
using testing::FakeServer;
using testing::LogCapture;
using testing::Reply;
using namespace std::chrono_literals;

// The pasted code plays two parts: the relay looks it up, and the platform later receives it as
// the `code_verifier`. `kAuthCode` is what the relay hands back. The masked log texts expected
// below are derived from both, so changing either one changes those too.
constexpr const char* kCode = "ABCD1234";
constexpr const char* kAuthCode = "authz-0001";

// A closed port: nothing answers there.
std::string unreachable_url() {
    // The returned string is built before `gone` is destroyed, so the address belongs to a port
    // that was really bound and has been given up by the time the caller connects.
    FakeServer gone;
    return gone.base_url();
}

// Polls every 5 ms until the predicate holds or the limit runs out. The extra call after the loop
// counts a condition that came true during the last sleep, and also gives a zero limit one look.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The leading `::` in the base class matters: inside this namespace a plain `testing` means the
// project's own support namespace, not GoogleTest's.
class Pairing : public ::testing::Test {
protected:
    // The platform is told to accept `kAuthCode` together with `kCode` as verifier, so a test that
    // wants a refusal has to send something else. The pairing flag starts out on, because only
    // then can a test see that success turns it off and failure leaves it alone.
    void SetUp() override {
        platform_.expect_authorization(kAuthCode, kCode);
        agent::pairing_mode().store(true);
    }
    // The flag belongs to no fixture object, so without this reset it would stay on for whatever
    // test runs next in the process.
    void TearDown() override { agent::pairing_mode().store(false); }

    // The order of `relays` is the order in which they are asked. The timeouts are cut to 400 ms
    // so that a relay that is silent costs a test less than half a second; the rest comes from the
    // fake application's configuration.
    PairingOptions options(std::vector<std::string> relays) {
        PairingOptions o = PairingOptions::from_config(app_.config());
        o.relays = std::move(relays);
        o.request_timeout = 400ms;
        o.connect_timeout = 400ms;
        return o;
    }
    // Nothing of a pairing survives a failure.
    void expect_nothing_changed() {
        // Fits only failures that happen at the relays, since it also demands that the platform
        // counted no authorization request. Tests that fail later, at the token exchange or in
        // storage, check the store and the flag themselves. It looks at the state of the whole
        // fixture, so it cannot be used once a pairing in the same test has succeeded.
        EXPECT_FALSE(store_.blob());
        EXPECT_TRUE(agent::pairing_mode().load());
        EXPECT_TRUE(app_.events().empty());
        EXPECT_TRUE(app_.state().clients->lock()->empty());
        EXPECT_TRUE(app_.state().pending_vadu_requests->lock()->empty());
        EXPECT_EQ(platform_.authorization_requests(), 0u);
    }

    // Members are destroyed in reverse order, so `app_` must stay last: it goes first, while the
    // servers, the store and the temporary home that its background work may still use exist.
    // `home_` is first for the same reason, being set up before the others and removed after them.
    testing::TempHome home_;
    FakeCredentialStore store_;
    FakePlatform second_{"127.0.0.3"};
    FakePlatform platform_{"127.0.0.2"};
    FakeServer primary_{"127.0.0.1"};
    FakeServer alternate_{"127.0.0.1"};
    FakeApplication app_;
};

TEST_F(Pairing, CodeBecomesAStoredAccountWithAClientAndAPendingFile) {
    LogCapture log;
    std::vector<std::string> order;
    std::mutex order_mu;
    // Builds a handler that notes its name before it answers. `name` and `reply` are captured by
    // copy because they are parameters of `record` and are gone when the handler runs; `order` and
    // its mutex outlive the requests and are captured by reference. The mutex is there because
    // handlers can run on a server's thread.
    auto record = [&](std::string name, Reply reply) {
        return [&, name, reply](const testing::RecordedRequest&) {
            std::lock_guard lk(order_mu);
            order.push_back(name);
            return reply;
        };
    };
    primary_.on("POST", "/check", record("primary", Reply::json(404, R"({"error":"unknown"})")));
    // The slash added to the platform address is deliberate: the result, the stored account and
    // the event carry the address without it, while the log line about the payload still shows it.
    alternate_.on("POST", "/check",
                  record("alternate", testing::relay_payload(platform_.base_url() + "/", kAuthCode, 42)));

    // The spaces and the newline around the code are trimmed before use, which is why the request
    // body and the logged length of 8 below cover the bare code only.
    auto r = pair_with_code(app_, "  ABCD1234 \n", options({primary_.base_url(), alternate_.base_url()}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->platform, platform_.base_url());
    // The token answer does not say who the account is, so both fields are still empty when the
    // call returns. The account task fills them in later.
    EXPECT_FALSE(r->login || r->user_id);
    EXPECT_FALSE(r->auth_invalid);
    EXPECT_EQ(order, (std::vector<std::string>{"primary", "alternate"}));

    auto check = primary_.requests_to("POST", "/check").at(0);
    EXPECT_EQ(check.body, R"({"code":"ABCD1234"})");
    EXPECT_EQ(check.header("Accept"), "application/json");
    // The relay is given the client id as its bearer value; no token exists yet at this point.
    EXPECT_EQ(check.header("Authorization"), "Bearer " + app_.config().oauth_client_id);
    auto token = platform_.server().requests_to("POST", "/oauth2/token").at(0);
    EXPECT_EQ(token.body,
              "grant_type=authorization_code&code=authz-0001&code_verifier=ABCD1234&redirect_uri=device%3A%2F%2F"
              "&client_id=" +
                  app_.config().oauth_client_id);

    // Reads the account back through the storage layer instead of trusting the returned value, and
    // the equal `created_at` shows that the caller got the very record that was saved.
    auto stored = secure_storage::load_all_credentials();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].platform, platform_.base_url());
    EXPECT_EQ((*stored)[0].refresh_token, "rt-1");
    EXPECT_EQ((*stored)[0].created_at, r->created_at);

    EXPECT_FALSE(agent::pairing_mode().load());
    auto completed = app_.events_named("pairing-completed");
    ASSERT_EQ(completed.size(), 1u);
    // The login is sent as an explicit null, not left out, because the event goes out before the
    // account is known.
    EXPECT_EQ(completed[0], (nlohmann::json{{"platform", platform_.base_url()}, {"login", nullptr}}));

    // Dereferencing the guard copies the list, and the guard itself ends with the statement, so
    // the checks below work on a snapshot without holding the lock. The payload's number 42 has
    // become the text "42", and a folder id of "0" was filled in.
    auto pending = *app_.state().pending_vadu_requests->lock();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].file_id, "42");
    EXPECT_EQ(pending[0].folder_id, "0");
    EXPECT_EQ(pending[0].platform_url, platform_.base_url());
    EXPECT_FALSE(pending[0].nonce);

    auto client = api::platform_client(app_.state().clients, platform_.base_url());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->access_token(), "at-1");
    // The account task fills in who the account is.
    ASSERT_TRUE(eventually([&] { return app_.state().identity->lock()->has_value(); }));
    EXPECT_EQ((*app_.state().identity->lock())->login, "alice");
    ASSERT_TRUE(eventually([&] {
        auto s = secure_storage::load_all_credentials();
        return s && s->size() == 1 && (*s)[0].login == "alice";
    }));
    // Pings are for pending entries with a nonce, and the one entry here has none. The check comes
    // after the account was saved, which gives a stray ping time to arrive.
    EXPECT_EQ(platform_.server().count("POST", "/api/vadu/ping"), 0u);

    // The pasted code is logged by its length and the other secrets by their first and last two
    // characters: `authz-0001` becomes `au…01 (10 chars)`.
    EXPECT_TRUE(log.contains("[PAIRING] Redeeming pasted code (len=8)"));
    EXPECT_TRUE(log.contains("does not know this code — trying the next host"));
    EXPECT_TRUE(log.contains("[PAIRING] Code recognised by " + alternate_.base_url()));
    EXPECT_TRUE(log.contains("[PAIRING] Payload received — platform=" + platform_.base_url() + "/ file=42"));
    EXPECT_TRUE(log.contains("code=au…01 (10 chars), code_verifier=AB…34 (8 chars), redirect_uri=device://"));
    EXPECT_TRUE(log.contains("[PAIRING] /oauth2/token → 200 OK"));
    EXPECT_TRUE(log.contains("[PAIRING] Token exchange OK (refresh token: yes)"));
    EXPECT_TRUE(log.contains("[PAIRING] Credentials saved to keyring"));
    // Goes over the complete log, not only the lines named above, so a new log statement that
    // prints the code, the authorization code or the client id in full makes this fail.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kCode), std::string::npos) << line;
        EXPECT_EQ(line.find(kAuthCode), std::string::npos) << line;
        EXPECT_EQ(line.find(app_.config().oauth_client_id), std::string::npos) << line;
    }
}

// Only a 404 passes the code on to the next relay. An answer with another status ends the pairing
// at the relay that gave it, which the table shows with 204, 500, 429 and an unusable 200.
TEST_F(Pairing, RelayAnswersThatEndThePairing) {
    struct Case {
        const char* name;
        Reply primary;
        std::optional<Reply> alternate;  // none: the alternate must not be asked
        std::string expected;
    };
    // For an error status the text comes from the `error` member if that is a string, and
    // otherwise falls back to `HTTP` and the status, as for the HTML page and for `{"error":7}`.
    // Decoding errors name a position: the payload without `code` is 32 characters long, so the
    // missing field is noticed at its closing brace in column 32.
    std::vector<Case> cases = {
        {"both 404", Reply::json(404, "{}"), Reply::json(404, "{}"), std::string(i18n::t("err.pairing_unknown"))},
        {"pending", Reply::empty(204), std::nullopt, std::string(i18n::t("err.pairing_pending"))},
        {"relay error", Reply::json(500, R"({"error":"x"})"), std::nullopt, "relvane returned 500: x"},
        {"relay page", Reply{500, "<h1>down</h1>", "text/html", {}, {}}, std::nullopt,
         "relvane returned 500: HTTP 500"},
        {"error without text", Reply::json(429, R"({"error":7})"), std::nullopt, "relvane returned 429: HTTP 429"},
        {"not a payload", Reply::json(200, R"({"platform":"https://p.example"})"), std::nullopt,
         "http error: error decoding response body: missing field `code` at line 1 column 32"},
        {"not json", Reply{200, "hello", "text/plain", {}, {}}, std::nullopt,
         "http error: error decoding response body: expected value at line 1 column 1"},
    };
    for (auto& c : cases) {
        LogCapture log;
        // New servers for each case, so the request counts start from zero. The application is
        // shared, so anything a case left behind would also fail the cases after it.
        FakeServer primary, alternate;
        primary.on("POST", "/check", c.primary);
        // An alternate that must not be asked still gets a handler, so a wrong call is counted and
        // answered instead of failing in some other way.
        alternate.on("POST", "/check", c.alternate.value_or(Reply::json(500, "{}")));
        auto r = pair_with_code(app_, kCode, options({primary.base_url(), alternate.base_url()}));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.expected) << c.name;
        EXPECT_EQ(alternate.count("POST", "/check"), c.alternate ? 1u : 0u) << c.name;
        // The line announces a move to the next host, so even when both relays answer 404 it
        // appears once: after the last one there is nowhere to go.
        EXPECT_LE(log.count("does not know this code"), 1u) << c.name;
        expect_nothing_changed();
    }
}

TEST_F(Pairing, UnreachableRelaysMoveOnAndTheLastTransportErrorIsKept) {
    LogCapture log;
    std::string dead = unreachable_url();
    alternate_.on("POST", "/check", Reply::json(404, "{}"));
    auto r = pair_with_code(app_, kCode, options({dead, alternate_.base_url()}));
    ASSERT_FALSE(r);
    // The second relay answered 404, yet the error is the transport failure of the first: a relay
    // that could not be reached may have known the code, so "unknown" would claim too much.
    // `rfind` with position 0 tests for a prefix, as the rest of the text depends on the system.
    EXPECT_EQ(r.error().text.rfind("http error: error sending request", 0), 0u) << r.error().text;
    EXPECT_TRUE(log.contains("[PAIRING] " + dead + " unreachable: "));
    expect_nothing_changed();

    // Replaces the 404 handler. The dead relay is tried first again, and this time its failure
    // must not outlast the success of the next one.
    alternate_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    auto ok = pair_with_code(app_, kCode, options({dead, alternate_.base_url()}));
    ASSERT_TRUE(ok) << ok.error().text;
}

TEST_F(Pairing, ARelayThatHangsIsLeftAfterItsTimeout) {
    // The answer is held back for 1500 ms, well over the 400 ms request timeout. Had it been
    // waited for, its empty object would have ended the pairing as an undecodable payload.
    primary_.on("POST", "/check", Reply{200, "{}", "application/json", {}, 1500ms});
    alternate_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    auto start = std::chrono::steady_clock::now();
    auto r = pair_with_code(app_, kCode, options({primary_.base_url(), alternate_.base_url()}));
    ASSERT_TRUE(r) << r.error().text;
    // One timeout of 400 ms plus a quick second relay stays far below 1200 ms, while waiting for
    // the slow answer would take at least 1500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST_F(Pairing, TokenEndpointRefusalsKeepTheirBodyForTheFrontEnd) {
    // The relay does its part, but the platform expects `kAuthCode`, so the refusal comes from the
    // token endpoint.
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), "wrong-code"));
    auto r = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              R"(oauth token exchange failed (400): {"error":"invalid_grant","error_description":"code mismatch"})");
    // The status is also kept as a number, so a caller need not parse it out of the text.
    EXPECT_EQ(r.error().status, 400);
    EXPECT_FALSE(store_.blob());
    EXPECT_TRUE(agent::pairing_mode().load());
}

TEST_F(Pairing, ARefusalBodyIsPassedOnWithoutTheTokensItCarries) {
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    // Both token values contain the word `secret`, so one search below covers them. Member names
    // stay readable and only the values are replaced.
    platform_.server().on(
        "POST", "/oauth2/token",
        Reply::json(400, R"({"detail":"refused","refresh_token":"rt-secret","access_token":"at-secret"})"));
    auto r = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(R"("refresh_token":"[REDACTED]")"), std::string::npos) << r.error().text;
    EXPECT_FALSE(store_.blob());
}

TEST_F(Pairing, UnreadableTokenAnswersNeverCarryTokens) {
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    // A 200 with a body that is no JSON still counts as a failed exchange, and the body is quoted
    // after `raw:` to help find the cause.
    platform_.set_token_body("<html>maintenance</html>");
    auto html = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().text,
              "oauth token exchange failed (200): body was not JSON: expected value at line 1 "
              "column 1 — raw: <html>maintenance</html>");

    // Valid JSON without `access_token` takes the same error path, now with tokens in the quoted
    // body. The blanks around the colon after `id_token` make sure that redaction does not depend
    // on compact JSON.
    platform_.set_token_body(R"({"refresh_token":"rt-secret","id_token" : "idt-secret","token_type":"Bearer"})");
    auto partial = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().text.rfind("oauth token exchange failed (200): body was not JSON: missing field "
                                         "`access_token`",
                                         0),
              0u)
        << partial.error().text;
    EXPECT_EQ(partial.error().text.find("secret"), std::string::npos) << partial.error().text;
    EXPECT_NE(partial.error().text.find(R"("refresh_token":"[REDACTED]")"), std::string::npos);
    EXPECT_FALSE(store_.blob());
}

TEST_F(Pairing, AnswerWithoutRefreshTokenIsStoredWithoutOne) {
    LogCapture log;
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode, nullptr));
    platform_.set_token_body(R"({"access_token":"only-access"})");
    auto r = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_TRUE(r) << r.error().text;
    auto stored = secure_storage::load_credentials_for(platform_.base_url());
    // Two levels are checked: the outer value says that the store could be read, the inner one
    // that it holds an account for this platform.
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_FALSE((*stored)->refresh_token);
    EXPECT_TRUE(log.contains("[PAIRING] Token exchange OK (refresh token: no)"));
    EXPECT_TRUE(app_.state().pending_vadu_requests->lock()->empty());  // a null file id names no file
}

TEST_F(Pairing, StorageFailureIsReportedAndRegistersNothing) {
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    // The token exchange has already succeeded when the write fails. Saving comes before
    // registering, so the failure leaves no client that would be gone after a restart.
    store_->fail_writes("collection is read-only");
    auto r = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "storage error: keyring error: collection is read-only");
    EXPECT_TRUE(app_.state().clients->lock()->empty());
    EXPECT_TRUE(agent::pairing_mode().load());
}

TEST_F(Pairing, EmptyCodeSendsNothing) {
    auto r = pair_with_code(app_, " \t\n", options({primary_.base_url()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string(i18n::t("err.pairing_empty")));
    // The input is empty once trimmed, and it is turned down before a relay is contacted.
    EXPECT_TRUE(primary_.requests().empty());
}

TEST_F(Pairing, QueuedNoncesOfThePlatformArePingedAtItsOwnAddress) {
    FakePlatform& other = second_;
    std::string port = std::to_string(platform_.server().port());
    {
        // The inner scope releases the queue before the pairing starts, which needs the same lock.
        // The three entries each stand for one case: a nonce for this platform, a nonce for
        // another host, and this platform without a nonce. Only the first may lead to a ping.
        auto q = app_.state().pending_vadu_requests->lock();
        // Same platform key, but a different scheme and port than the paired
        // address: the ping still goes to the paired address.
        q->push_back({"7", "3", "HTTP://127.0.0.2:9/", "nonce-7", 1});
        q->push_back({"8", "3", other.base_url(), "nonce-8", 1});
        q->push_back({"9", "3", platform_.base_url(), std::nullopt, 1});
    }
    platform_.server().on("POST", "/api/vadu/ping", Reply::empty(204));
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    auto r = pair_with_code(app_, kCode, options({primary_.base_url()}));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(eventually([&] { return platform_.server().count("POST", "/api/vadu/ping") == 1; }));
    // The wait above ends at the first ping; this pause lets a wrong second one arrive before they
    // are counted.
    std::this_thread::sleep_for(50ms);
    auto pings = platform_.server().requests_to("POST", "/api/vadu/ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].body, R"({"nonce":"nonce-7"})");
    EXPECT_EQ(pings[0].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(other.server().count("POST", "/api/vadu/ping"), 0u);
    // Pinging does not take entries off the queue.
    EXPECT_EQ(app_.state().pending_vadu_requests->lock()->size(), 3u);
}

TEST_F(Pairing, TwoPlatformsAreKeptApart) {
    FakePlatform& second = second_;
    second.expect_authorization("authz-second", "WXYZ9876");
    // The relay's answers are used up in order, one per request, so the first pairing leads to the
    // first platform and the second pairing to the other.
    primary_.script("POST", "/check",
                    {testing::relay_payload(platform_.base_url(), kAuthCode),
                     testing::relay_payload(second.base_url(), "authz-second")});
    platform_.set_account({{"id", 1}, {"login", "first-user"}});
    second.set_account({{"id", 2}, {"login", "second-user"}});
    ASSERT_TRUE(pair_with_code(app_, kCode, options({primary_.base_url()})));
    ASSERT_TRUE(pair_with_code(app_, "WXYZ9876", options({primary_.base_url()})));
    // Each pairing's account-information task saves its account again once
    // the platform answers, which moves it last: let both finish first, or
    // one finishing after the pairing below reorders the list.
    auto login_saved = [](const FakePlatform& p, const char* login) {
        auto account = secure_storage::load_credentials_for(p.base_url());
        return account && account->has_value() && (*account)->login == std::optional<std::string>(login);
    };
    ASSERT_TRUE(testing::eventually([&] { return login_saved(platform_, "first-user"); }));
    ASSERT_TRUE(testing::eventually([&] { return login_saved(second, "second-user"); }));
    auto stored = secure_storage::load_all_credentials();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    auto clients = *app_.state().clients->lock();
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients.count("127.0.0.2") && clients.count("127.0.0.3"));

    // Pairing the first platform again replaces its account, which moves
    // last, and gives its registered client (which open sessions hold) the
    // new tokens.
    platform_.expect_authorization(kAuthCode, kCode);
    primary_.on("POST", "/check", testing::relay_payload(platform_.base_url(), kAuthCode));
    // A copy of the registered client, standing in for one held by an open session. It shares its
    // tokens with the registered one, which is what the last check relies on.
    api::ApiClient before = clients.at("127.0.0.2");
    ASSERT_TRUE(pair_with_code(app_, kCode, options({primary_.base_url()})));
    stored = secure_storage::load_all_credentials();
    // Still two accounts: the repeated pairing replaced the old record instead of adding a third.
    // Its account task may save again at any moment, but this platform is already last, so the
    // order holds.
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(secure_storage::platform_host_of((*stored)[1].platform), "127.0.0.2");
    EXPECT_TRUE(app_.state().clients->lock()->at("127.0.0.2").same_client(before));
    EXPECT_EQ(before.access_token(), (*stored)[1].access_token);
}

// A text of four characters is hidden completely, because its first and last two would give all of
// it away.
TEST(PairingTexts, MaskSecret) {
    EXPECT_EQ(mask_secret("ABCD1234"), "AB…34 (8 chars)");
    EXPECT_EQ(mask_secret("ABCD"), "…");
    EXPECT_EQ(mask_secret(""), "…");
    // Lengths count characters, not bytes: these 11 bytes are 7 characters, and the cut falls
    // between whole characters. The literal is split because `\xA9` followed directly by `abc`
    // would be read as one longer hex escape.
    EXPECT_EQ(mask_secret("\xC3\xA9t\xC3\xA9"
                          "abc\xE2\x82\xAC"),
              "\xC3\xA9t…c\xE2\x82\xAC (7 chars)");
}

TEST(PairingTexts, RedactTokenValues) {
    // The value contains an escaped quote, which must not be taken for its end, or the rest of the
    // token would stay in the text.
    EXPECT_EQ(redact_token_values(R"({"access_token":"a\"b","x":1,"refresh_token" : "r"})"),
              R"({"access_token":"[REDACTED]","x":1,"refresh_token" : "[REDACTED]"})");
    // Form-encoded text is covered too; there a value ends at the next `&`.
    EXPECT_EQ(redact_token_values("access_token=abc&token_type=bearer&id_token=xyz"),
              "access_token=[REDACTED]&token_type=bearer&id_token=[REDACTED]");
    EXPECT_EQ(redact_token_values(R"({"error":"invalid_grant"})"), R"({"error":"invalid_grant"})");
    // A bare number is replaced without adding quotes, so the result is meant for reading and need
    // not be valid JSON.
    EXPECT_EQ(redact_token_values(R"({"access_token":12345})"), R"({"access_token":[REDACTED]})");
    // The whole name has to match; ending in `access_token` is not enough.
    EXPECT_EQ(redact_token_values("no_access_token=keep"), "no_access_token=keep");
    // Members are redacted by their names: the same text under another name
    // is that member's own value.
    EXPECT_EQ(redact_token_values(R"({"access\u005ftoken":"eyJhbGciOi.sig","note":"eyJhbGciOi.sig"})"),
              R"({"access\u005ftoken":"[REDACTED]","note":"eyJhbGciOi.sig"})");
    // Names with escapes are the same names to a JSON reader; other escaped
    // texts, and what follows them, keep their place.
    EXPECT_EQ(redact_token_values(R"({"n\u0061me":"a\"b","access\u005ftoken": "s1","\u0072efresh_token":7,"x":"y"})"),
              R"({"n\u0061me":"a\"b","access\u005ftoken": "[REDACTED]","\u0072efresh_token":[REDACTED],"x":"y"})");
}

// Not-found and pending errors have fixed wording and need no detail, while the other kinds append
// theirs. The expected texts are written out, so a change of wording has to be made here as well.
TEST(PairingTexts, ErrorTexts) {
    using K = PairingError::Kind;
    EXPECT_EQ((PairingError{K::Http, std::nullopt, "boom"}).text(), "http error: boom");
    EXPECT_EQ((PairingError{K::Relay, 502, "bad"}).text(), "relvane returned 502: bad");
    EXPECT_EQ((PairingError{K::NotFound, 404, ""}).text(), "code not recognized or expired (Relvane 404)");
    EXPECT_EQ((PairingError{K::Pending, 204, ""}).text(),
              "no payload available yet — ask the platform to resend the code");
    EXPECT_EQ((PairingError{K::TokenExchange, 400, "{}"}).text(), "oauth token exchange failed (400): {}");
    EXPECT_EQ((PairingError{K::Storage, std::nullopt, "keyring error: x"}).text(), "storage error: keyring error: x");
}

}  // namespace
}  // namespace kestro_vadu::pairing
