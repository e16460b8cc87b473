/*
 * Runs the account list, the registration of platform clients, the identity look-ups and the
 * start-up restore against fake platforms on loopback addresses. Registering a client requests
 * /api/account in the background; a usable answer completes the stored credentials and, for the
 * current account, the identity in memory and on disk. Tests therefore set up tokens and answers
 * before they register, and wait with eventually before they check what the answer changed. The
 * throttle and the account parser are tested without an application.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/registry.h"
#include "bridge/pending_requests.h"
#include "cache/local_files.h"
#include "pairing/account_commands.h"
#include "pairing/client_registry.h"
#include "secure_storage/credentials.h"
#include "support/eventually.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::pairing {
namespace {

using testing::FakeApplication;
using testing::FakeCredentialStore;
using testing::FakePlatform;
using testing::LogCapture;
using testing::Reply;
using namespace std::chrono_literals;

using testing::eventually;

// Leaves login and user id unset, as before the first account answer. The list's newest-first
// order goes by created, and a test passes its own token when it must tell two registrations
// apart.
secure_storage::Credentials account_for(const FakePlatform& p, std::uint64_t created, std::string token = "at-0") {
    secure_storage::Credentials c;
    c.platform = p.base_url();
    c.access_token = std::move(token);
    c.refresh_token = "rt-0";
    c.created_at = created;
    return c;
}

class Accounts : public ::testing::Test {
protected:
    // Platforms outlive the application, whose clients hold connections to
    // them.
    FakePlatform& platform(const char* address) {
        // Held by pointer so that a returned reference stays valid when a later call makes the
        // vector grow.
        return *platforms_.emplace_back(std::make_unique<FakePlatform>(address));
    }

    testing::TempHome home_;
    FakeCredentialStore store_;
    std::vector<std::unique_ptr<FakePlatform>> platforms_;
    // Members are destroyed in reverse order, so the application also goes before the credential
    // store and the home directory.
    FakeApplication app_;
};

TEST_F(Accounts, NothingPaired) {
    auto paired = is_paired(app_);
    ASSERT_TRUE(paired);
    EXPECT_EQ(*paired, false);
    auto list = get_paired_accounts(app_);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(Accounts, ListedNewestFirstWithTheirAuthenticationState) {
    // Throttle keys are process-wide: these addresses are used by no other test.
    FakePlatform& older = platform("127.0.0.11");
    FakePlatform& newer = platform("127.0.0.12");
    FakePlatform& unregistered = platform("127.0.0.13");
    older.set_tokens("at-0", "rt-0");
    newer.set_tokens("at-0", "rt-0");
    ASSERT_TRUE(secure_storage::save_credentials(account_for(older, 100)));
    ASSERT_TRUE(secure_storage::save_credentials(account_for(newer, 200)));
    ASSERT_TRUE(secure_storage::save_credentials(account_for(unregistered, 150)));
    register_platform_client(app_, account_for(older, 100), false);
    register_platform_client(app_, account_for(newer, 200), true);
    // Both first requests must have reached their servers before the older tokens change below;
    // otherwise the registration itself could meet the 401.
    ASSERT_TRUE(eventually([&] { return older.server().count("GET", "/api/account") == 1; }));
    ASSERT_TRUE(eventually([&] { return newer.server().count("GET", "/api/account") == 1; }));
    // The account task stores the login after the server has answered.
    ASSERT_TRUE(eventually([&] {
        auto stored = secure_storage::load_credentials_for(newer.base_url());
        return stored && *stored && (*stored)->login.has_value();
    }));
    // The older account's refresh token was revoked meanwhile.
    older.set_tokens("at-moved", "rt-other");

    auto list = get_paired_accounts(app_);
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].platform, newer.base_url());
    EXPECT_EQ((*list)[1].platform, unregistered.base_url());
    EXPECT_EQ((*list)[2].platform, older.base_url());
    EXPECT_FALSE((*list)[0].auth_invalid);
    EXPECT_FALSE((*list)[1].auth_invalid);
    EXPECT_TRUE((*list)[2].auth_invalid);  // 401, refused refresh: known in the same call
    // An account without a registered client is listed as stored: no request is made, so it gets
    // no mark.
    EXPECT_EQ(unregistered.server().requests().size(), 0u);

    // Within 300 s nothing is probed again, and the known mark is reported.
    std::size_t newer_probes = newer.server().count("GET", "/api/account");
    std::size_t older_probes = older.server().count("GET", "/api/account");
    auto again = get_paired_accounts(app_);
    ASSERT_TRUE(again);
    EXPECT_EQ(newer.server().count("GET", "/api/account"), newer_probes);
    EXPECT_EQ(older.server().count("GET", "/api/account"), older_probes);
    EXPECT_TRUE((*again)[2].auth_invalid);
    EXPECT_EQ((*again)[0].login, "alice");  // filled in by the account task

    auto paired = is_paired(app_);
    EXPECT_EQ(*paired, true);
}

TEST_F(Accounts, UnreadableStoreFailsTheList) {
    store_->fail_reads("the keyring is locked");
    auto list = get_paired_accounts(app_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, "Failed to read keyring: keyring error: the keyring is locked");
    // A failed read counts as not paired here, whereas the list reports it as an error.
    EXPECT_EQ(*is_paired(app_), false);
}

TEST(AccountInfo, UserIdTexts) {
    struct Case {
        const char* body;
        std::optional<std::string> user_id;
    };
    // The user id ends up as text: the number 42 becomes "42", while null, a bool or an object
    // becomes "unknown". An absent id is different and fails the parse, as do a login that is not
    // text and a member given twice. The answer may also be an array, read by position as id and
    // login.
    const Case cases[] = {
        {R"({"id":42,"login":"alice"})", "42"},
        {R"({"id":"u-7","login":"alice","extra":[1]})", "u-7"},
        {R"({"id":null,"login":"alice"})", "unknown"},
        {R"({"id":true,"login":"alice"})", "unknown"},
        {R"({"id":{"a":1},"login":"alice"})", "unknown"},
        {R"({"id":-3,"login":"alice"})", "-3"},
        {R"({"id":1.5,"login":"alice"})", "1.5"},
        {R"([9,"alice"])", "9"},
        {R"({"login":"alice"})", std::nullopt},
        {R"({"id":1,"login":5})", std::nullopt},
        {R"({"id":1,"login":"a","login":"b"})", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = parse_account_info(c.body);
        EXPECT_EQ(info.has_value(), c.user_id.has_value()) << c.body;
        if (info && c.user_id) {
            EXPECT_EQ(info->user_id, *c.user_id) << c.body;
            EXPECT_EQ(info->login, "alice");
        }
    }
}

TEST_F(Accounts, AnotherHostsAccountLeavesTheIdentityAlone) {
    FakePlatform& p = platform("127.0.0.2");
    p.set_tokens("at-0", "rt-0");
    p.set_account({{"id", "u-9"}, {"login", "bob"}});
    ASSERT_TRUE(secure_storage::save_credentials(account_for(p, 10)));
    // The identity names another host beforehand, both in memory and on disk, so an unwanted write
    // to either would show.
    cache::PersistedIdentity theirs{"other.example", "carol", "5"};
    *app_.state().identity->lock() = theirs;
    cache::save_identity("other.example", "carol", "5");

    register_platform_client(app_, account_for(p, 10), false);
    // Waits until the answer has reached the store. Checked earlier, the identity could be
    // unchanged simply because nothing had arrived.
    ASSERT_TRUE(eventually([&] {
        auto s = secure_storage::load_credentials_for(p.base_url());
        return s && s->has_value() && (*s)->login == "bob";
    }));
    EXPECT_EQ((*secure_storage::load_credentials_for(p.base_url()))->user_id, "u-9");
    EXPECT_EQ(*app_.state().identity->lock(), theirs);
    EXPECT_EQ(cache::load_identity(), theirs);
}

TEST_F(Accounts, TheCurrentAccountIsKnownBeforeTheAnswerAndSavedAfterIt) {
    FakePlatform& p = platform("127.0.0.2");
    p.set_tokens("at-0", "rt-0");
    p.server().on("GET", "/api/account", p.authorized([](const testing::RecordedRequest&) {
        // Holds the answer back for 400 ms, longer than the 300 ms allowed below, so an identity
        // seen in that time must come from the credentials.
        std::this_thread::sleep_for(400ms);
        return Reply::json(200, R"({"id":7,"login":"dave"})");
    }));
    auto creds = account_for(p, 10);
    creds.login = "old-login";
    creds.user_id = "7";
    register_platform_client(app_, creds, true);
    ASSERT_TRUE(eventually([&] { return app_.state().identity->lock()->has_value(); }, 300ms));
    EXPECT_EQ((*app_.state().identity->lock())->login, "old-login");
    // The early identity is held in memory; the file waits for the platform's answer.
    EXPECT_FALSE(cache::load_identity());

    ASSERT_TRUE(eventually([&] { return cache::load_identity().has_value(); }));
    // The saved identity has the host without its port, and the login of the answer has replaced
    // old-login.
    EXPECT_EQ(*cache::load_identity(), (cache::PersistedIdentity{"127.0.0.2", "dave", "7"}));
    EXPECT_EQ((*app_.state().identity->lock())->login, "dave");
}

TEST_F(Accounts, FailedAccountAnswersChangeNothing) {
    FakePlatform& p = platform("127.0.0.2");
    p.set_tokens("at-0", "rt-0");
    // Lacks the id, so no record can be read from it. The credentials below carry no login either,
    // so there is nothing to set an early identity from.
    p.set_account({{"login", "no-id"}});
    auto creds = account_for(p, 10);
    ASSERT_TRUE(secure_storage::save_credentials(creds));
    register_platform_client(app_, creds, true);
    ASSERT_TRUE(eventually([&] { return p.server().count("GET", "/api/account") == 1; }));
    // A change that must not happen cannot be waited for; the pause gives the task time to make it
    // after the request was counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(app_.state().identity->lock()->has_value());
    EXPECT_FALSE(cache::load_identity());
    EXPECT_EQ(*secure_storage::load_credentials_for(p.base_url()), creds);
}

TEST_F(Accounts, RegisteringAgainGivesTheRegisteredClientTheNewTokens) {
    FakePlatform& p = platform("127.0.0.2");
    auto first = register_platform_client(app_, account_for(p, 1, "tok-1"), false);
    auto second = register_platform_client(app_, account_for(p, 2, "tok-2"), false);
    std::string port = std::to_string(p.server().port());
    // The look-up ignores the case of the scheme and a closing slash.
    auto found = api::platform_client(app_.state().clients, "HTTP://127.0.0.2:" + port + "/");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->same_client(second));
    // Copies held by open sessions are the registered client: they work on
    // with the new tokens.
    EXPECT_TRUE(found->same_client(first));
    EXPECT_EQ(first.access_token(), "tok-2");
    EXPECT_EQ(app_.state().clients->lock()->size(), 1u);
    EXPECT_FALSE(api::platform_client(app_.state().clients, "https://unknown.example"));

    // A URL without a scheme gets https.
    secure_storage::Credentials bare;
    bare.platform = "Files.Example.com//";
    bare.access_token = "t";
    auto c = register_platform_client(app_, bare, false);
    // The base URL loses its trailing slashes but keeps its letter case, yet the look-up below
    // finds the client in lower case and without a scheme.
    EXPECT_EQ(c.base_url(), "https://Files.Example.com");
    EXPECT_TRUE(api::platform_client(app_.state().clients, "files.example.com"));
}

TEST_F(Accounts, SessionIdentityTaskUsesTheUrlWithoutItsScheme) {
    FakePlatform& p = platform("127.0.0.2");
    p.set_tokens("at-0", std::nullopt);
    api::ApiClient client(p.base_url());
    client.set_tokens("at-0");
    *app_.state().identity->lock() = cache::PersistedIdentity{"someone.else", "x", "1"};
    int hooked = 0;
    std::string url = "https://http://" + p.base_url().substr(7) + "/";
    // The work is done when the call returns, so its effects are checked without eventually.
    refresh_identity_task(app_, url, client, app_.state().identity, [&](agent::Application&) {
        ++hooked;
        EXPECT_TRUE(cache::load_identity().has_value());  // written before the trigger runs
    });
    std::string host = p.base_url().substr(7) + "/";
    EXPECT_EQ(*app_.state().identity->lock(), (cache::PersistedIdentity{host, "alice", "42"}));
    EXPECT_EQ(cache::load_identity(), (cache::PersistedIdentity{host, "alice", "42"}));
    EXPECT_EQ(hooked, 1);

    // An answer without a login yields no record, so the trigger does not run a second time.
    p.set_account({{"id", 1}}, 200);
    refresh_identity_task(app_, url, client, app_.state().identity, [&](agent::Application&) { ++hooked; });
    EXPECT_EQ(hooked, 1);
}

TEST(Throttle, OneProbePerKeyInFiveMinutes) {
    testing::FakeClock clock;
    EXPECT_TRUE(api::throttle_allows("throttle-test-a", clock));
    EXPECT_FALSE(api::throttle_allows("throttle-test-a", clock));
    EXPECT_TRUE(api::throttle_allows("throttle-test-b", clock));
    // One millisecond short of 300 s is still refused. The refusal does not restart the wait: 1 ms
    // later, exactly 300,000 ms after the first grant, the key is allowed again, and that grant
    // opens a new window.
    clock.advance(299'999ms);
    EXPECT_FALSE(api::throttle_allows("throttle-test-a", clock));
    clock.advance(1ms);
    EXPECT_TRUE(api::throttle_allows("throttle-test-a", clock));
    EXPECT_FALSE(api::throttle_allows("throttle-test-a", clock));
}

TEST_F(Accounts, StartUpRestoreFilesReportsUnderTheLastIdentityAndReplays) {
    LogCapture log;
    FakePlatform& older = platform("127.0.0.2");
    FakePlatform& newer = platform("127.0.0.3");
    older.set_tokens("at-0", "rt-0");
    newer.set_tokens("at-0", "rt-0");
    older.set_account({{"id", 1}, {"login", "olga"}});
    newer.set_account({{"id", 2}, {"login", "nina"}});
    auto a_old = account_for(older, 100), a_new = account_for(newer, 200);
    ASSERT_TRUE(secure_storage::save_all_credentials({a_old, a_new}));
    // The last identity names the older platform, which must win over the newer one.
    cache::save_identity("127.0.0.2", "olga", "1");
    app_.state().frontend_ready->store(true);
    app_.state().pending_vadu_requests->lock()->push_back(
        {"f1", "0", older.base_url(), std::nullopt, base::unix_seconds(std::chrono::system_clock::now())});

    // When the call returns, both clients are registered and the waiting request has gone out as
    // an event; the account answers may still be under way.
    replay_deferred_vadu_requests_task(app_, {a_new, a_old});
    EXPECT_TRUE(log.contains("[REPORT] Support reports will be filed under 127.0.0.2"));
    EXPECT_TRUE(log.contains("[PAIRING] Replayed 1 deferred edit-request(s) after restoring clients"));
    EXPECT_EQ(app_.state().clients->lock()->size(), 2u);
    EXPECT_EQ(app_.events_named("vadu-request").size(), 1u);
    ASSERT_TRUE(eventually([&] {
        auto id = *app_.state().identity->lock();
        return id && id->login == "olga";
    }));
    // Only the current account's answer is saved as the last identity.
    ASSERT_TRUE(eventually([&] { return newer.server().count("GET", "/api/account") == 1; }));
    // Gives the newer platform's answer time to be handled, so that a wrong overwrite of the file
    // with nina would be seen.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cache::load_identity(), (cache::PersistedIdentity{"127.0.0.2", "olga", "1"}));
}

TEST_F(Accounts, StartUpRestoreWithoutAKnownIdentityPicksTheNewest) {
    LogCapture log;
    FakePlatform& older = platform("127.0.0.2");
    FakePlatform& newer = platform("127.0.0.3");
    // This host matches neither account, so the choice falls to the one created at 200 instead of
    // 100.
    cache::save_identity("gone.example", "x", "1");
    replay_deferred_vadu_requests_task(app_, {account_for(newer, 200), account_for(older, 100)});
    EXPECT_TRUE(log.contains("[REPORT] Support reports will be filed under 127.0.0.3"));
    // No request was queued, so the replay line is left out rather than logged with a zero.
    EXPECT_FALSE(log.contains("[PAIRING] Replayed"));
}

}  // namespace
}  // namespace kestro_vadu::pairing
