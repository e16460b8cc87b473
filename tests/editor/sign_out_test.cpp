// Signing accounts out: the account's live sessions end with their final
// sync and unlock while its credentials still work, then its client, its
// identity and its stored credentials go; another account's sessions and
// uploads carry on untouched.

#include "agent/flags.h"
#include "cache/local_files.h"
#include <future>

#include "api/files/file_helpers.h"
#include "editor/conflict_resolution.h"
#include "editor/sign_out.h"
#include "support/eventually.h"
#include "recovery_fixture.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two accounts live side by side, the one RecoveryTest brings with server_ and a second one on
// other_, so a test can sign one out and check that the other keeps its session, client,
// credentials and server lock. The constructor pairs the second account by hand: tokens on its
// client, an entry in the client map and stored credentials.
class SignOut : public RecoveryTest {
protected:
    static constexpr const char* kOtherHost = "127.0.0.2";

    SignOut() : other_client_(other_.base_url()) {
        other_.add_folder("3", "Root", "0");
        other_.add_folder("7", "Projects", "3");
        other_client_.set_tokens(other_.access_token(), other_.refresh_token());
        app_.state().clients->with([&](auto& m) { m[kOtherHost] = other_client_; });
        EXPECT_TRUE(secure_storage::save_credentials(
            secure_storage::new_credentials(other_.base_url(), other_.access_token(), other_.refresh_token())));
        // The flag outlives a single test, so it starts false here and is reset in the destructor;
        // a true seen later then comes from the sign-out under test.
        agent::pairing_mode().store(false);
    }
    ~SignOut() override { agent::pairing_mode().store(false); }

    // A failed start is recorded but does not stop the helper, as ASSERT cannot be used in a
    // function that returns a value; callers check the returned pointer.
    editor::SessionPtr open_other(const std::string& name, const std::string& content) {
        const std::string id = other_.add_file(name, "7", content);
        auto r = editor::start_vadu_session(app_, id, "7", other_.base_url(), hooks_);
        EXPECT_TRUE(r) << r.error().text;
        return session(std::string(kOtherHost) + "|" + id);
    }
    // A load that fails and a load that finds nothing both give false.
    bool stored(const std::string& url) {
        auto r = secure_storage::load_credentials_for(url);
        return r && r->has_value();
    }
    bool has_client(const std::string& host) {
        return app_.state().clients->with([&](auto& m) { return m.contains(host); });
    }

    // Declared before other_client_, whose initialiser reads other_.base_url(); members are built
    // in declaration order.
    FakeFileServer other_{"127.0.0.2"};
    api::ApiClient other_client_;
};

TEST_F(SignOut, ends_only_that_accounts_sessions_and_the_other_account_keeps_working) {
    auto mine = open("a.txt", "a1");
    auto unsent = open("b.txt", "b1");
    auto theirs = open_other("c.txt", "c1");
    ASSERT_TRUE(mine && unsent && theirs);
    // No save() follows, so the test leaves the sending of this edit to the final sync inside
    // sign_out.
    write_file(unsent->local_path, "b2 never uploaded");
    // The identity carries port 1234 and the form below the server's own port; the identity is
    // still expected to go, so accounts match by host alone.
    app_.state().identity->with([](auto& id) { id = cache::PersistedIdentity{"127.0.0.1:1234", "alice", "42"}; });

    const std::string form = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/";
    ASSERT_TRUE(editor::sign_out(app_, form, clock_));

    EXPECT_FALSE(live(mine->file_id));
    EXPECT_FALSE(live(unsent->file_id));
    EXPECT_EQ(server_.content(unsent->file_id), "b2 never uploaded") << "sent while the account still worked";
    EXPECT_FALSE(server_.is_locked(mine->file_id));
    EXPECT_FALSE(server_.is_locked(unsent->file_id));
    EXPECT_FALSE(fs::exists(unsent->local_path.parent_path())) << "in sync, so cleaned";
    EXPECT_FALSE(has_client(kHost));
    EXPECT_FALSE(stored(url()));
    EXPECT_FALSE(app_.state().identity->with([](auto& id) { return id.has_value(); }));
    EXPECT_TRUE(log_.contains("[PAIRING] Signed out from 127.0.0.1 — credentials cleared"));
    EXPECT_FALSE(agent::pairing_mode().load()) << "one account is left";

    // The other account: its session, client, credentials and uploads.
    ASSERT_EQ(session(std::string(kOtherHost) + "|" + theirs->file_id), theirs);
    EXPECT_TRUE(has_client(kOtherHost));
    EXPECT_TRUE(stored(other_.base_url()));
    EXPECT_TRUE(other_.is_locked(theirs->file_id));
    // The upload shows that the remaining account's tokens, session and file still work together,
    // beyond merely being present.
    write_file(theirs->local_path, "c2");
    save(*theirs);
    EXPECT_EQ(other_.content(theirs->file_id), "c2");

    // A bare host is accepted as well as a URL. With this last account gone, pairing mode turns
    // on.
    ASSERT_TRUE(editor::sign_out(app_, kOtherHost, clock_));
    EXPECT_TRUE(agent::pairing_mode().load()) << "no account left";
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());
    EXPECT_FALSE(other_.is_locked(theirs->file_id));
}

TEST_F(SignOut, an_unsendable_edit_keeps_its_copy_and_its_record) {
    auto s = open("a.txt", "a1");
    write_file(s->local_path, "mine");
    // Local copy and server have now both moved on from "a1", so the final sync may not overwrite.
    // The sign-out still succeeds, but the folder is not cleaned as it is for a synced file.
    server_.modify_by_other_user(s->file_id, "theirs");
    ASSERT_TRUE(editor::sign_out(app_, url(), clock_));
    EXPECT_EQ(read_file(s->local_path), "mine");
    EXPECT_TRUE(record(s->file_id)) << "the next start offers it in the recovery report";
    EXPECT_EQ(server_.content(s->file_id), "theirs");
}

TEST_F(SignOut, everything_goes_with_sign_out_all_even_when_nothing_is_there) {
    auto mine = open("a.txt", "a1");
    auto theirs = open_other("c.txt", "c1");
    ASSERT_TRUE(editor::sign_out_all(app_, clock_));
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());
    EXPECT_FALSE(server_.is_locked(mine->file_id));
    EXPECT_FALSE(other_.is_locked(theirs->file_id));
    EXPECT_FALSE(has_client(kHost));
    EXPECT_FALSE(has_client(kOtherHost));
    EXPECT_FALSE(stored(url()));
    EXPECT_FALSE(stored(other_.base_url()));
    EXPECT_TRUE(agent::pairing_mode().load());

    // The first call left the flag true; clearing it proves that a second call, with no session or
    // client to end, sets it again and logs its line a second time.
    agent::pairing_mode().store(false);
    ASSERT_TRUE(editor::sign_out_all(app_, clock_));
    EXPECT_EQ(log_.count("[PAIRING] Signed out from all accounts — credentials cleared"), 2u);
    EXPECT_TRUE(agent::pairing_mode().load());
}

TEST_F(SignOut, a_start_during_sign_out_all_is_told_the_file_is_active_and_the_end_keeps_its_guarantees) {
    auto s = open("a.txt", "a1");
    ASSERT_TRUE(s);
    write_file(s->local_path, "a2");
    auto file_lock = api::files::local_file_lock(s->local_path);
    std::unique_lock held(*file_lock);  // the final sync waits here, the session out of the table
    auto ending = std::async(std::launch::async, [&] { return editor::sign_out_all(app_, clock_); });
    // The result is kept and asserted only after the unlock. Returning early here would destroy
    // the future first, and its destructor waits for a sign-out that is itself waiting for the
    // lock still held.
    const bool taken_out = eventually([&] { return !live(s->file_id); }, 10s);
    // The session is no longer in the table, so it cannot be reused; the refusal has to come from
    // the sign-out still holding the file's key.
    auto during = start(s->file_id);
    held.unlock();
    ASSERT_TRUE(ending.get());

    ASSERT_TRUE(taken_out);
    ASSERT_FALSE(during) << "a second session of the file opened during the sign-out";
    EXPECT_EQ(during.error().text, "An editing session is already active for this file");
    EXPECT_EQ(server_.content(s->file_id), "a2");
    EXPECT_FALSE(server_.is_locked(s->file_id));
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());
}

// A sign-out holds the session table while the sessions it ends wait for
// their file's lock; a resolution that holds that lock must finish without
// the table.
TEST_F(SignOut, a_sign_out_during_an_overwrite_waits_for_it_and_both_finish) {
    auto s = open("a.txt", "a1");
    const std::string mine(64 * 1024, 'm');
    write_file(s->local_path, mine);
    server_.modify_by_other_user(s->file_id, "theirs");
    // This sync meets the other user's version and sets conflict_pending, the state the overwrite
    // resolves. The transfer rate is lowered only afterwards, so that the overwrite is slow and
    // the setup is not.
    save(*s);
    ASSERT_TRUE(s->conflict_pending->load());
    server_.set_transfer_rate(64 * 1024);

    auto overwrite = std::async(std::launch::async,
                                [&] { return editor::resolve_conflict_overwrite(app_, s->file_id, url(), clock_); });
    const std::string started = "[SESSION] Conflict resolved: overwriting server for " + s->file_id;
    // Polls for at most 100 × 50 ms, 5 seconds. The further 200 ms below lets the overwrite get
    // from its log line into the slowed transfer before the sign-out begins.
    for (int i = 0; i < 100 && !log_.contains(started); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(log_.contains(started));
    std::this_thread::sleep_for(200ms);
    auto out = std::async(std::launch::async, [&] { return editor::sign_out(app_, url(), clock_); });
    // On a deadlock the test cannot simply fail and return, since the destructors of both futures
    // would block for good; aborting ends the process instead. The waits run one after the other,
    // so this can take up to 60 seconds.
    if (overwrite.wait_for(30s) != std::future_status::ready || out.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the overwrite and the sign-out wait for each other";
        std::abort();
    }
    EXPECT_TRUE(overwrite.get());
    EXPECT_TRUE(out.get());
    EXPECT_EQ(server_.content(s->file_id), mine);
    EXPECT_FALSE(live(s->file_id));
    EXPECT_FALSE(server_.is_locked(s->file_id));
}

TEST_F(SignOut, a_store_that_cannot_be_changed_is_reported_after_the_sessions_ended) {
    auto s = open("a.txt", "a1");
    // Writes and removes both fail, so clearing the credentials fails whichever of the two it
    // uses.
    keyring_->fail_writes("the keyring is locked");
    keyring_->fail_removes("the keyring is locked");
    auto one = editor::sign_out(app_, url(), clock_);
    ASSERT_FALSE(one);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // keyring's own wording open.
    EXPECT_EQ(one.error().text.rfind("Failed to clear credentials: keyring error: ", 0), 0u) << one.error().text;
    EXPECT_FALSE(live(s->file_id));
    EXPECT_FALSE(has_client(kHost));
    EXPECT_FALSE(agent::pairing_mode().load());
    EXPECT_FALSE(log_.contains("[PAIRING] Signed out from"));

    auto all = editor::sign_out_all(app_, clock_);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text.rfind("Failed to clear credentials: keyring error: ", 0), 0u) << all.error().text;
    // Even with every account asked to go, a failed clearing leaves pairing mode off.
    EXPECT_FALSE(agent::pairing_mode().load());
}

}  // namespace
}  // namespace kestro_vadu::testing
