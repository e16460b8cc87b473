// The Retry button of a session card: the live session's pending upload is
// sent through its own client, and the session keeps the conflict flag
// through which later retries report a conflict.

#include "editor/retry_upload.h"
#include "editor_fixture.h"
#include "pairing/client_registry.h"

namespace kestro_vadu::testing {
namespace {

TEST_F(EditorTest, retry_of_a_live_sessions_failed_save_sends_it_and_keeps_its_flag_registered) {
    const std::string id = server_.add_file("notes.txt", "7", "v1");
    ASSERT_TRUE(start(id));
    auto s = live(id);
    write_file(s->local_path, "v2");
    server_.fail("PUT", "/api/file/" + id + "/upload", 500, 3);
    save(*s);
    ASSERT_EQ(pending_uploads(), 1u);

    ASSERT_TRUE(editor::retry_upload(app_, id, url()));
    EXPECT_EQ(server_.content(id), "v2");
    EXPECT_EQ(pending_uploads(), 0u);
    auto flag = app_.state().retry_queue->conflict_flags->with([&](auto& m) {
        auto it = m.find(std::string(kHost) + "|" + id);
        return it == m.end() ? nullptr : it->second;
    });
    EXPECT_EQ(flag, s->conflict_pending);

    EXPECT_EQ(editor::retry_upload(app_, id, url()).error().text, "No pending upload for this file");
    EXPECT_EQ(editor::retry_upload(app_, "404", url()).error().text, "Session not found");
}

// The server revokes the account's tokens while a file is open; the user
// pairs again as the panel asks. The open session, its queued retry and its
// next save use the new tokens: no restart is needed to send the edit.
TEST_F(EditorTest, pairing_again_after_a_revocation_heals_the_open_sessions_retry_and_saves) {
    const std::string id = server_.add_file("notes.txt", "7", "v1");
    ASSERT_TRUE(start(id));
    auto s = live(id);
    server_.expire_access_token();
    server_.refuse_refresh(true);
    write_file(s->local_path, "v2");
    save(*s);
    ASSERT_EQ(pending_uploads(), 1u);
    EXPECT_TRUE(s->api.is_auth_invalid());
    EXPECT_EQ(server_.content(id), "v1");

    secure_storage::Credentials paired;
    paired.platform = url();
    paired.access_token = server_.access_token();
    paired.refresh_token = server_.refresh_token();
    ASSERT_TRUE(secure_storage::save_credentials(paired));
    pairing::register_platform_client(app_, paired, true);

    ASSERT_TRUE(editor::retry_upload(app_, id, url()));
    EXPECT_EQ(server_.content(id), "v2");
    EXPECT_EQ(pending_uploads(), 0u);

    write_file(s->local_path, "v3");
    save(*s);
    EXPECT_EQ(server_.content(id), "v3");
    EXPECT_EQ(pending_uploads(), 0u);
}

}  // namespace
}  // namespace kestro_vadu::testing
