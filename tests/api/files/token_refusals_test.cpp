// Whole-file transfers after an HTTP 401: they name the token that was
// refused, so a refusal that arrives after another task has already renewed
// the token costs no second renewal, and a renewal is tried once.

#include <gtest/gtest.h>

#include <atomic>

#include "api/files/download.h"
#include "api/files/upload.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace kestro_vadu::api::files {
namespace {

using testing::FakePlatform;
using testing::RecordedRequest;
using testing::Reply;

class TokenRefusals : public ::testing::Test {
protected:
    TokenRefusals() {
        platform_.set_tokens("at-1", "rt-1");
        api_.set_tokens("at-1", "rt-1");
    }
    // Answers 401 to the first request, after another task renewed the
    // token meanwhile; then `ok` to requests with the renewed token.
    testing::FakeServer::Handler late_refusal(Reply ok) {
        return [this, ok](const RecordedRequest& req) {
            if (req.header("Authorization") == "Bearer at-1") {
                platform_.set_tokens("at-2", "rt-1");
                api_.set_tokens("at-2");
                return Reply::json(401, R"({"error":"expired"})");
            }
            if (req.header("Authorization") == "Bearer at-2") return ok;
            return Reply::json(401, R"({"error":"unknown token"})");
        };
    }
    std::filesystem::path local(const std::string& name) const { return dir_.path() / name; }

    testing::FakeCredentialStore store_;
    FakePlatform platform_;
    ApiClient api_{platform_.base_url()};
    testing::FakeClock clock_;
    testing::TempDir dir_;
};

TEST_F(TokenRefusals, a_late_refusal_of_the_old_token_does_not_renew_it_again) {
    platform_.server().on("GET", "/api/file/7/download", late_refusal(Reply{200, "content", "text/plain", {}, {}}));
    auto got = download_whole_file(api_, "7", local("a.txt"), 7, std::nullopt, {}, clock_);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(testing::read_file(local("a.txt")), "content");

    api_.set_tokens("at-1", "rt-1");
    platform_.set_tokens("at-1", "rt-1");
    testing::write_file(local("b.txt"), "new");
    platform_.server().on("PUT", "/api/file/8/upload", late_refusal(Reply::json(200, "{}")));
    auto put = api_put_file(api_, "/file/8/upload", local("b.txt"), {});
    ASSERT_TRUE(put) << put.error().text;
    EXPECT_EQ(put->status, 200);

    EXPECT_EQ(platform_.refresh_requests(), 0u);
    EXPECT_EQ(platform_.server().count("GET", "/api/file/7/download"), 2u);
    EXPECT_EQ(platform_.server().count("PUT", "/api/file/8/upload"), 2u);
}

TEST_F(TokenRefusals, an_upload_refused_again_after_the_renewal_is_not_renewed_twice) {
    platform_.server().on("PUT", "/api/file/9/upload", Reply::json(401, R"({"error":"no"})"));
    testing::write_file(local("c.txt"), "content");
    auto sent = upload_file(api_, "9", local("c.txt"), {}, clock_);
    ASSERT_FALSE(sent);
    EXPECT_EQ(platform_.server().count("PUT", "/api/file/9/upload"), 2u);
    EXPECT_EQ(platform_.refresh_requests(), 1u);
}

}  // namespace
}  // namespace kestro_vadu::api::files
