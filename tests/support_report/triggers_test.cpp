/*
 * Exercises the two ways a debug report is started, from the tray and by command, and the choice
 * of API client each makes. The choice tests register clients in the application's shared state,
 * pass in an identity or none, and compare the result through same_client. The sending tests run
 * against the fake support server: the command hands its path or error back to the caller, while
 * the tray task turns the same outcome into a log line and a toast. The interface language is
 * shared by the whole process, so it is set before each test and put back afterwards.
 */
#include <gtest/gtest.h>

#include "api/registry.h"
#include "i18n/i18n.h"
#include "secure_storage/credentials.h"
#include "support/fake_application.h"
#include "support/fake_credential_store.h"
#include "support_report/support_fixture.h"
#include "support_report/triggers.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class Triggers : public testing::SupportFixture {
protected:
    void SetUp() override {
        app_.mutable_config().support_server = server_.base_url();
        app_.mutable_config().support_user = server_.user();
        app_.mutable_config().support_password = server_.password();
        i18n::set_current_language("en");
    }
    void TearDown() override { i18n::set_current_language("en"); }

    // Registers a client for the host; gives it back for comparison.
    api::ApiClient add_client(agent::AppState& state, const std::string& host) {
        api::ApiClient c("https://" + host);
        // The map holds a copy of the client, so tests recognise it with same_client and not by
        // its address. A second client for the same host replaces the first.
        state.clients->with([&](auto& m) { m.insert_or_assign(host, c); });
        return c;
    }
    static void sign_in(agent::AppState& state, const std::string& host) {
        // The name and id reappear in the uploaded report's path as alice_42.
        state.identity->with([&](auto& id) { id = cache::PersistedIdentity{host, "alice", "42"}; });
    }
    // Accounts are saved in the order given, which matters when two have the same creation time.
    void store_accounts(const std::vector<std::pair<std::string, std::uint64_t>>& accounts) {
        std::vector<secure_storage::Credentials> list;
        for (const auto& [url, created] : accounts) {
            secure_storage::Credentials c;
            c.platform = url;
            c.access_token = "at";
            c.created_at = created;
            list.push_back(c);
        }
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(secure_storage::save_all_credentials(list).ok());
    }
    // An empty choice is never a match, so a missing client fails the expectation instead of being
    // dereferenced.
    static bool same(const std::optional<api::ApiClient>& chosen, const api::ApiClient& expected) {
        return chosen && chosen->same_client(expected);
    }

    testing::FakeCredentialStore store_;
    testing::FakeApplication app_;
};

TEST_F(Triggers, TrayTakesTheSignedInHostsClientOrAnyOneWhenNobodyIsSignedIn) {
    auto& state = app_.state();
    EXPECT_FALSE(tray_report_client(state, std::nullopt)) << "no client registered";

    auto a = add_client(state, "a.example");
    auto b = add_client(state, "b.example");
    auto c = add_client(state, "c.example");
    auto any = tray_report_client(state, std::nullopt);
    // With nobody signed in no host is preferred, so each of the three is accepted.
    EXPECT_TRUE(same(any, a) || same(any, b) || same(any, c));

    // The host is matched despite capitals and a trailing slash: "B.Example/" finds the client
    // registered as "b.example".
    EXPECT_TRUE(same(tray_report_client(state, cache::PersistedIdentity{"B.Example/", "u", "1"}), b));
    EXPECT_FALSE(tray_report_client(state, cache::PersistedIdentity{"d.example", "u", "1"}))
        << "a signed-in host without a client gets none, whatever else is registered";
}

TEST_F(Triggers, CommandLooksAtTheLastIdentityThenTheNewestStoredAccount) {
    auto& state = app_.state();
    auto a = add_client(state, "a.example");
    auto b = add_client(state, "b.example");

    // Signed in on a host without a client: nothing else is looked at.
    cache::save_identity("a.example", "x", "1");
    // Both the saved identity and this account name a host that has a client, so falling through
    // to either would return one and fail the check below.
    store_accounts({{"https://a.example", 1}});
    const int reads_before = store_->reads();
    EXPECT_FALSE(command_report_client(state, cache::PersistedIdentity{"z.example", "u", "1"}));
    EXPECT_EQ(store_->reads(), reads_before) << "the stored accounts are not read";

    EXPECT_TRUE(same(command_report_client(state, std::nullopt), a)) << "the last identity's host";

    // Without this file the lookup has no last identity and must go on to the stored accounts.
    fs::remove(data() / "last_identity.json");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> stored;
        std::optional<std::string> expected;  // the host whose client is chosen
    };
    // In the first case 200 beats 100, and the slash at the end of the URL does not hinder the
    // match. In the third the newest account, z.example, has no client, and the choice ends there:
    // the older a.example is not tried although it has one.
    const Case cases[] = {
        {"newest account", {{"https://a.example", 100}, {"https://b.example/", 200}}, "b.example"},
        {"equal times: the one stored first", {{"https://b.example", 5}, {"https://a.example", 5}}, "b.example"},
        {"newest account's host has no client", {{"https://a.example", 100}, {"https://z.example", 200}}, std::nullopt},
        {"no stored accounts", {}, std::nullopt},
    };
    for (const auto& k : cases) {
        store_accounts(k.stored);
        auto chosen = command_report_client(state, std::nullopt);
        if (!k.expected)
            EXPECT_FALSE(chosen) << k.what;
        else
            EXPECT_TRUE(same(chosen, *k.expected == "a.example" ? a : b)) << k.what;
    }

    store_accounts({{"https://a.example", 1}});
    store_->fail_reads("keyring locked");
    EXPECT_FALSE(command_report_client(state, std::nullopt)) << "an unreadable store gives no client";
}

TEST_F(Triggers, CommandReturnsThePathOrTheErrorAndTellsNobodyElse) {
    auto none = send_support_report(app_);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "No files to report");

    write_file(logs() / "a.log", "a");
    sign_in(app_.state(), "files.example");
    auto sent = send_support_report(app_);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    // Searching backwards from position 0 makes this a "starts with" test; the rest of the file
    // name is left open.
    EXPECT_EQ(sent->rfind("files.example/alice_42/kestro-edit/alice-", 0), 0u) << *sent;
    EXPECT_FALSE(log_.contains("[REPORT] Sent successfully"));
    EXPECT_FALSE(log_.contains("[REPORT] Send failed"));
}

TEST_F(Triggers, TrayTaskLogsAndToastsTheOutcomeInTheLanguageOfItsEnd) {
    testing::DesktopApp desktop(server_);
    // Called directly, the task has shown its toast by the time it returns, so the count is read
    // without waiting. The spawned one further down needs wait_notifications.
    send_support_report_task(desktop);
    ASSERT_EQ(desktop.fake.notifications().size(), 1u);
    EXPECT_EQ(desktop.fake.notifications()[0].title, "Kestro Vadu — Report failed");
    EXPECT_EQ(desktop.fake.notifications()[0].body, "Could not send the report: No files to report");
    EXPECT_FALSE(desktop.fake.notifications()[0].persistent);
    EXPECT_TRUE(log_.contains("ERROR kestro_vadu_lib] [REPORT] Send failed: No files to report"));

    write_file(logs() / "a.log", "a");
    // The user switches to French while the report is on its way.
    server_.set_observer([](const testing::FakeSupportServer::Request& r) {
        if (r.path == "/api/file/upload") i18n::set_current_language("fr");
    });
    spawn_support_report_task(desktop);
    ASSERT_TRUE(desktop.fake.wait_notifications(2));
    EXPECT_EQ(desktop.fake.notifications()[1].title, "Kestro Vadu — Rapport envoyé");
    EXPECT_EQ(desktop.fake.notifications()[1].body, "Le rapport de débogage a été envoyé avec succès.");
    // Nobody is signed in on this desktop, so the path has the fixture's computer name, PC, where
    // the user name would be, and "unknown" for the id.
    EXPECT_TRUE(log_.contains("INFO kestro_vadu_lib] [REPORT] Sent successfully: ro-dede/PC_unknown/kestro-edit/PC-"));

    // A toast that cannot be shown is dropped quietly.
    desktop.fake.set_notify_error("no notification service");
    const auto lines = log_.lines().size();
    send_support_report_task(desktop);
    // Five lines from the report plus one for the outcome make six; a line about the failed toast
    // would be a seventh.
    EXPECT_EQ(log_.lines().size(), lines + 6) << "the report's five lines and the outcome, nothing about the toast";
}

}  // namespace
}  // namespace kestro_vadu::support_report
