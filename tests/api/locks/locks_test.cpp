/*
 * Checks how lock_file and unlock_file translate the platform's answers for their callers.
 * lock_file returns nothing on success and otherwise a LockError with kind, text and status, while
 * unlock_file returns a result whose error carries text and status. The fixture gives the fake
 * platform and the client the same token pair, so requests are accepted until a test changes one
 * side. Replies are registered before each call, and the recorded requests are examined after it.
 */
#include "api/locks/locks.h"

#include <gtest/gtest.h>

#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace kestro_vadu::api::locks {
namespace {

using testing::FakeCredentialStore;
using testing::FakePlatform;
using testing::LogCapture;
using testing::Reply;

class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        platform_.set_tokens("at-0", "rt-0");
        client_.set_tokens("at-0", "rt-0");
    }
    FakeCredentialStore store_;
    FakePlatform platform_;
    // Built from the address of platform_, so it has to be declared after it: members are
    // initialized in the order of their declaration.
    ApiClient client_{platform_.base_url()};
};

TEST_F(Locks, LockStatuses) {
    struct Case {
        int status;
        std::string body;
        std::optional<LockError> expected;
    };
    // Only 200 counts as locked; 201 and 204 are failures although they are success codes in HTTP.
    // For 423 the raw body is passed on, which keeps the owner available to the caller. For 500
    // the text ends after "boom", without the server path that followed it.
    const Case cases[] = {
        {200, "{}", std::nullopt},
        {403, R"({"error":"forbidden"})", LockError{LockError::Kind::Denied, "", 403}},
        {423, R"({"error":"locked by bob","owner":"bob"})",
         LockError{LockError::Kind::AlreadyLocked, R"({"error":"locked by bob","owner":"bob"})", 423}},
        {402, R"({"error":"quota"})",
         LockError{LockError::Kind::Failed, "Payment required - subscription may have expired", 402}},
        {204, "", LockError{LockError::Kind::Failed, "Unexpected status (204): ", 204}},
        {201, "{}", LockError{LockError::Kind::Failed, "Unexpected status (201): {}", 201}},
        {500, R"({"error":"boom in /srv/app.php"})",
         LockError{LockError::Kind::Failed, "Unexpected status (500): boom", 500}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        platform_.on_authorized("PUT", "/api/lock/42", Reply::json(c.status, c.body));
        auto r = lock_file(client_, "42");
        EXPECT_EQ(r, c.expected) << c.status;
        bool logged = log.contains("[API] Lock failed (" + std::to_string(c.status) + "): " + c.body);
        // Denied and AlreadyLocked are expected outcomes and leave no such log line. A Failed one
        // is logged with the complete body, including the part that the error text leaves out.
        EXPECT_EQ(logged, c.expected && c.expected->kind == LockError::Kind::Failed) << c.status;
    }
    auto sent = platform_.server().requests_to("PUT", "/api/lock/42").at(0);
    EXPECT_EQ(sent.body, "");
    EXPECT_FALSE(sent.has_header("Content-Type"));
}

TEST_F(Locks, LockTransportFailureIsFailed) {
    ApiClient nowhere("http://127.0.0.1:1");
    nowhere.set_tokens("t");
    auto r = lock_file(nowhere, "1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, LockError::Kind::Failed);
    EXPECT_EQ(r->text.rfind("PUT http://127.0.0.1:1/api/lock/1 failed: ", 0), 0u) << r->text;
    // A client without any token fails before there is an HTTP status, so the status is empty and
    // not 0.
    ApiClient anonymous(platform_.base_url());
    EXPECT_EQ(lock_file(anonymous, "1"), (LockError{LockError::Kind::Failed, "Not authenticated", std::nullopt}));
}

TEST_F(Locks, UnlockStatuses) {
    std::string long_body(250, 'z');
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;
    };
    // Here 204 is a success as well, unlike for locking, but 202 is not, since a queued unlock has
    // not happened yet. The 250 letters of the last body are cut to 200 and an ellipsis.
    const Case cases[] = {
        {200, "{}", std::nullopt},
        {204, "", std::nullopt},
        {202, R"({"error":"queued"})", "Unlock failed (202): queued"},
        {404, long_body, "Unlock failed (404): " + std::string(200, 'z') + "…"},
    };
    for (const auto& c : cases) {
        platform_.on_authorized("DELETE", "/api/lock/7", Reply::json(c.status, c.body));
        auto r = unlock_file(client_, "7");
        if (!c.error) {
            EXPECT_TRUE(r) << c.status << ": " << r.error().text;
        } else {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error().text, *c.error);
            EXPECT_EQ(r.error().status, c.status);
        }
    }
    auto sent = platform_.server().requests_to("DELETE", "/api/lock/7").at(0);
    EXPECT_EQ(sent.query, "all");
}

TEST_F(Locks, UnlockAfterA401UsesOnlyTheRetriedStatus) {
    platform_.on_authorized("DELETE", "/api/lock/7", Reply::empty(204));
    // The client still sends at-0 and gets a 401, refreshes with rt-0, which the platform still
    // accepts, and repeats the call. That makes two DELETE requests and one refresh, and only the
    // second status, 204, decides the result.
    platform_.set_tokens("at-elsewhere", "rt-0");  // the client's token is refused once
    EXPECT_TRUE(unlock_file(client_, "7"));
    EXPECT_EQ(platform_.server().count("DELETE", "/api/lock/7"), 2u);
    EXPECT_EQ(platform_.refresh_requests(), 1u);

    ApiClient revoked(platform_.base_url());
    // Without a refresh token there is nothing to retry with, so the 401 is final and the client
    // marks its sign-in as invalid.
    revoked.set_tokens("old-token");  // no refresh token
    auto r = unlock_file(revoked, "7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Unlock failed (401): invalid_token");
    EXPECT_TRUE(revoked.is_auth_invalid());
}

TEST_F(Locks, FileIdsAreEncodedInThePath) {
    platform_.server().on("PUT", "/api/lock/*", Reply::json(200, "{}"));
    // With its slashes and question mark unencoded, this id would address another path and turn x
    // into a query. The empty query below shows that the mark arrived as part of the name.
    EXPECT_FALSE(lock_file(client_, "a/../../b?x"));
    auto reqs = platform_.server().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/api/lock/a/../../b?x");  // decoded by the server: one segment was sent
    EXPECT_TRUE(reqs.back().query.empty());
}

}  // namespace
}  // namespace kestro_vadu::api::locks
