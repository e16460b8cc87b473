// Starting an edit: the new road from metadata to the server lock, the
// reuse of a live session, the refusals, and two starts racing for one file.

#include <future>

#include "api/files/file_helpers.h"
#include "base/md5.h"
#include "editor_fixture.h"
#include "support/eventually.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StartSession : public EditorTest {
protected:
    // An opening of the file while its live session is out of the table; the
    // session goes back in while the opening waits for the application's
    // file lock, which the application then holds.
    base::Result<agent::SessionInfo> register_racing(const std::string& id, const editor::SessionPtr& s) {
        const std::string key = std::string(kHost) + "|" + id;
        EXPECT_EQ(editor::take_live_session(app_.state(), key), s);
        auto racing = hooks_;
        racing.probe = [&, key, inserted = false](const fs::path&) mutable {
            if (!std::exchange(inserted, true)) editor::insert_live_session(app_.state(), key, s);
            return watcher::InUseProbe{{"Kestro Test Editor"}, "in-use", true};
        };
        return editor::register_session(app_, id, "7", url(), std::nullopt, client_, racing);
    }
};

TEST_F(StartSession, a_new_session_downloads_opens_waits_for_the_lock_and_locks_the_file_on_the_server) {
    const std::string id = server_.add_file("notes.txt", "7", "first draft");
    auto r = start(id);
    ASSERT_TRUE(r) << r.error().text;

    const fs::path local = home_.data_folder() / kHost / id / "notes.txt";
    EXPECT_EQ(r->local_path, local);
    EXPECT_EQ(read_file(local), "first draft");
    EXPECT_EQ(apps_->launched(), std::vector<fs::path>{local});
    EXPECT_TRUE(server_.is_locked(id));
    EXPECT_TRUE(r->locked);
    EXPECT_EQ(r->app_name, "Kestro Test Editor");
    EXPECT_EQ(r->folder_name, "Projects");
    EXPECT_EQ(r->parent_folder_id, "3");
    EXPECT_EQ(r->parent_folder_name, "Root");
    EXPECT_FALSE(r->replaced_file_id);

    auto s = live(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->editor_pid, 4321u);
    EXPECT_EQ(s->api.app_name(), "Kestro Test Editor") << "later uploads name the application";
    EXPECT_TRUE(s->watcher->with([](auto& w) { return w.has_value(); }));
    EXPECT_TRUE(s->close_detector->with([](auto& d) { return d.has_value(); }));

    auto rec = record(id);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->locked);
    EXPECT_EQ(rec->last_synced_hash, server_.md5_of(id));
    EXPECT_EQ(rec->folder_id, "7");

    const auto meta = app_.events_named("session-metadata");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0]["localPath"], local.string());
    EXPECT_EQ(meta[0]["platformHost"], kHost);
    EXPECT_EQ(meta[0]["folderName"], "Projects");
    EXPECT_FALSE(app_.events_named("file-download-progress").empty());
    EXPECT_EQ(editor::get_active_sessions(app_), std::vector<std::string>{std::string(kHost) + "|" + id});
}

TEST_F(StartSession, an_application_that_never_takes_the_file_leaves_it_unlocked_but_watched) {
    set_held(false);
    const std::string plain = server_.add_file("plain.txt", "7", "x");
    const std::string foreign = server_.add_file("foreign.txt", "7", "y");
    server_.set_lock(foreign, {{"locked", true}, {"by", "bob"}});
    for (const auto& [id, expect_locked] : {std::pair{plain, false}, std::pair{foreign, true}}) {
        auto r = start(id);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->locked, expect_locked) << "a lock somebody else holds is reported, not taken";
        auto s = live(id);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->locked);
        EXPECT_TRUE(s->watcher->with([](auto& w) { return w.has_value(); }));
    }
    EXPECT_EQ(server_.count_prefix("PUT", "/api/lock/"), 0u);
    EXPECT_TRUE(log_.contains("locked=false after 5.0s (timeout 5s) — no server lock"));
    EXPECT_TRUE(log_.contains("carries a pre-existing server lock (not taken by this session)"));
}

TEST_F(StartSession, a_start_for_a_live_file_brings_it_to_the_front_and_opens_nothing_new) {
    const std::string id = server_.add_file("notes.txt", "7", "text");
    ASSERT_TRUE(start(id));
    server_.clear_requests();
    auto again = start(id);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(again->locked);
    EXPECT_EQ(apps_->launched().size(), 1u);
    EXPECT_EQ(apps_->opened().size(), 1u) << "reopened in its application";
    EXPECT_EQ(app_.events_named("session-metadata").size(), 1u);
    EXPECT_EQ(server_.count_prefix("GET", "/api/file/" + id + "/download"), 0u);
    EXPECT_TRUE(log_.contains("is already being edited — reusing the active session"));
}

TEST_F(StartSession, two_starts_for_one_file_never_open_it_twice) {
    const std::string id = server_.add_file("notes.txt", "7", "text");
    std::promise<void> probing, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    hooks_.probe = [&](const fs::path&) {
        if (first.exchange(false)) {
            probing.set_value();
            released.wait();
        }
        return watcher::InUseProbe{{}, "in-use", true};
    };
    auto slow = std::async(std::launch::async, [&] { return start(id); });
    probing.get_future().wait();
    auto second = start(id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "An editing session is already active for this file");
    release.set_value();
    auto r = slow.get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(apps_->launched().size(), 1u);
    EXPECT_EQ(server_.count_prefix("PUT", "/api/lock/"), 1u);
    ASSERT_TRUE(live(id));
}

// A start still holds the key for a moment after its session is in the
// table; a command that takes the session out then holds the key too, and
// the start letting go leaves the file held by that command.
TEST_F(StartSession, a_key_held_by_two_commands_stays_held_until_both_let_go) {
    const std::string id = server_.add_file("notes.txt", "7", "text");
    ASSERT_TRUE(start(id));
    const std::string key = std::string(kHost) + "|" + id;
    editor::KeyHold opening = editor::try_hold_free_key(key);
    ASSERT_TRUE(opening);
    editor::HeldSession taken = editor::take_and_hold_live_session(app_.state(), key);
    ASSERT_TRUE(taken.session);
    EXPECT_FALSE(editor::try_hold_free_key(key));
    opening = editor::KeyHold();

    auto during = start(id);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().text, "An editing session is already active for this file");
    EXPECT_FALSE(live(id));

    ASSERT_EQ(editor::insert_live_session(app_.state(), key, taken.session), taken.session);
    taken.hold = editor::KeyHold();
    EXPECT_TRUE(start(id)) << "the live session is reused";
    EXPECT_EQ(live(id), taken.session);
    EXPECT_TRUE(editor::try_hold_free_key(key));
}

// An opening that does not go through a start (keep both registers the
// file under the id the server gave it, which a start may have opened
// meanwhile) can lose the table to a live session: that session keeps the
// flag through which the retry queue reports its conflicts, its server lock
// and its working copy.
TEST_F(StartSession, an_opening_that_loses_the_table_leaves_the_live_session_as_it_was) {
    const std::string id = server_.add_file("notes.txt", "7", "text");
    ASSERT_TRUE(start(id));
    auto s = live(id);
    ASSERT_TRUE(s);
    ASSERT_EQ(registered_flag(id), s->conflict_pending);

    cache::set_persisted_server_file_id(kHost, id, "moved-9");
    const auto record_before = record(id);
    const auto launches = apps_->launched().size();

    auto lost = editor::register_session(app_, id, "7", url(), std::nullopt, client_, hooks_);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text, "An editing session is already active for this file");
    EXPECT_EQ(live(id), s);
    EXPECT_EQ(registered_flag(id), s->conflict_pending);
    EXPECT_TRUE(server_.is_locked(id));
    EXPECT_TRUE(s->watcher->with([](auto& w) { return w.has_value(); }));
    EXPECT_EQ(apps_->launched().size(), launches) << "the application is launched once";
    EXPECT_EQ(record(id), record_before);

    // The same when the live session wins the table while the opening is
    // under way (here: while it waits for the application's file lock).
    auto raced = register_racing(id, s);
    ASSERT_FALSE(raced);
    EXPECT_EQ(live(id), s);
    EXPECT_EQ(record(id), record_before) << "the live session's record keeps its server id";
    EXPECT_TRUE(server_.is_locked(id));
}

// The live session took no server lock (its editor held no descriptor when
// it opened); an opening that races it finds the editor's lock and takes the
// server lock, then loses the table: the lock goes again, and the live
// session's entry still says it owns none.
TEST_F(StartSession, an_opening_that_loses_the_table_leaves_no_lock_to_a_session_that_took_none) {
    set_held(false);
    const std::string id = server_.add_file("notes.txt", "7", "text");
    ASSERT_TRUE(start(id));
    auto s = live(id);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->locked);
    const auto record_before = record(id);
    ASSERT_TRUE(record_before);
    ASSERT_FALSE(record_before->locked);

    ASSERT_FALSE(register_racing(id, s));
    EXPECT_EQ(live(id), s);
    EXPECT_FALSE(server_.is_locked(id));
    EXPECT_EQ(record(id), record_before) << "no later start releases a lock the entry says it owns";
}

// An editor that holds no descriptor saves while its session is still being
// registered (here: as the opening reads the folder's name, once the session
// watches its copy). That save has its baseline and leaves its own, so the
// next save is a plain upload, not a conflict with the user's own version.
TEST_F(StartSession, a_save_while_the_session_is_being_registered_leaves_the_baseline_of_what_it_sent) {
    set_held(false);
    const std::string id = server_.add_file("notes.txt", "7", "v1");
    const fs::path local = home_.data_folder() / kHost / id / "notes.txt";
    std::atomic<bool> sent{false};
    server_.before_answer("GET", "/api/folder/7", [&] {
        write_file(local, "saved while it opened");
        sent = eventually(
            [&] {
                const auto r = record(id);
                return server_.content(id) == "saved while it opened" && r && r->last_synced_hash &&
                       *r->last_synced_hash == server_.md5_of(id);
            },
            10s);
    });
    ASSERT_TRUE(editor::register_session(app_, id, "7", url(), std::nullopt, client_, hooks_));
    EXPECT_TRUE(sent) << "the save went out with its baseline";
    EXPECT_EQ(record(id)->last_synced_hash, server_.md5_of(id));

    auto s = live(id);
    ASSERT_TRUE(s);
    write_file(local, "saved after it opened");
    save(*s);
    EXPECT_EQ(server_.content(id), "saved after it opened");
    EXPECT_TRUE(app_.events_named("file-conflict").empty());
}

TEST_F(StartSession, refusals_name_the_reason_and_leave_nothing_behind) {
    const std::string readonly = server_.add_file("readonly.txt", "7", "r");
    // Asked twice: by the start, then by the opening.
    server_.fail("GET", "/api/file/" + readonly, 200, 2,
                 R"({"id":)" + readonly + R"(,"name":"readonly.txt","parent_id":"7","size":1,"can_write":false})");
    const std::string broken = server_.add_file("broken.txt", "7", "b");
    server_.fail("GET", "/api/file/" + broken, 500, 2);
    // Its working copy and the synced marker beside it would share a path.
    const std::string marker = server_.add_file(".kestro-synced", "7", "m");
    const struct {
        std::string id;
        std::string url;
        std::string error;
    } cases[] = {
        {"1", "https://unknown.example.org/", "No paired account for unknown.example.org — use the pairing view."},
        {"999999", url(),
         "This link no longer leads to the file: a newer version may have replaced it, or it was deleted. Reload the "
         "platform page, then try again."},
        {readonly, url(), "You don't have write permission on this file"},
        {broken, url(), "Get file info failed (500"},
        {marker, url(), "Download failed: invalid file name \".kestro-synced\""},
    };
    for (const auto& c : cases) {
        auto r = editor::start_vadu_session(app_, c.id, "7", c.url, hooks_);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().text.substr(0, c.error.size()), c.error) << r.error().text;
    }
    EXPECT_TRUE(apps_->launched().empty());
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());
    EXPECT_EQ(server_.count_prefix("PUT", "/api/lock/"), 0u);
}

TEST_F(StartSession, a_lock_refused_by_the_server_fails_the_start_with_its_reason) {
    struct Case {
        int status;
        std::string error;
    };
    const Case cases[] = {
        {423, "File is already locked: held by carol"},
        {402, "Failed to lock file: Payment required - subscription may have expired"},
    };
    for (const auto& c : cases) {
        const std::string id = server_.add_file("notes-" + std::to_string(c.status) + ".txt", "7", "text");
        server_.fail("PUT", "/api/lock/" + id, c.status, 1, "held by carol", "text/plain");
        auto r = start(id);
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_TRUE(editor::get_active_sessions(app_).empty());
        // The entry names the lock while it is asked for; a refused lock is
        // not ours, and an entry naming it would have the next start release it.
        EXPECT_FALSE(record(id)) << c.status;
    }

    // An entry kept from before keeps saying it owns no lock.
    const std::string id = server_.add_file("notes.txt", "7", "text");
    const fs::path local = home_.data_folder() / kHost / id / "notes.txt";
    write_file(local, "my unsent edit");
    cache::save_persisted_session(id, url(), false, local, "notes.txt", "7", server_.md5_of(id));
    server_.fail("PUT", "/api/lock/" + id, 423, 1, "held by carol", "text/plain");
    ASSERT_FALSE(start(id));
    ASSERT_TRUE(record(id));
    EXPECT_FALSE(record(id)->locked);
}

TEST_F(StartSession, unsent_edits_of_an_earlier_session_are_kept_and_queued_not_downloaded_over) {
    const std::string id = server_.add_file("notes.txt", "7", "server text");
    const fs::path local = home_.data_folder() / kHost / id / "notes.txt";
    write_file(local, "my unsent edit");
    cache::save_persisted_session(id, url(), false, local, "notes.txt", "7", server_.md5_of(id));
    auto r = start(id);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(local), "my unsent edit");
    EXPECT_EQ(server_.count_prefix("GET", "/api/file/" + id + "/download"), 0u);
    EXPECT_EQ(record(id)->last_synced_hash, server_.md5_of(id)) << "the old baseline stays";
    EXPECT_EQ(pending_uploads(), 1u);
}

TEST_F(StartSession, a_cached_copy_with_no_record_is_set_aside_before_the_download) {
    const std::string id = server_.add_file("notes.txt", "7", "server text");
    const fs::path local = home_.data_folder() / kHost / id / "notes.txt";
    write_file(local, "stray copy");
    ASSERT_TRUE(start(id));
    EXPECT_EQ(read_file(local), "server text");
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(home_.data_folder() / "backups"))
        if (e.is_regular_file() && read_file(e.path()) == "stray copy") kept = true;
    EXPECT_TRUE(kept);
}

TEST_F(StartSession, an_application_that_cannot_start_fails_the_start_with_the_open_text) {
    apps_->set_app("txt", {"/usr/bin/kv-editor", true, std::string("Editor"), std::nullopt,
                           std::string("Failed to execute child process")});
    const std::string id = server_.add_file("notes.txt", "7", "text");
    auto r = start(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to open file with default application");
    EXPECT_EQ(server_.count_prefix("PUT", "/api/lock/"), 0u);
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());
}

TEST_F(StartSession, a_file_whose_type_has_no_usable_application_goes_to_the_chooser) {
    apps_->set_app("odt", {"/usr/bin/gone", false, std::string("Gone"), 1u, std::nullopt});
    const std::string id = server_.add_file("letter.odt", "7", "odt");
    const std::string bare = server_.add_file("README", "7", "no extension");
    for (const auto& f : {id, bare}) {
        auto r = start(f);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Failed to launch the app picker: no desktop shell");
    }
    EXPECT_TRUE(apps_->launched().empty());
}

}  // namespace
}  // namespace kestro_vadu::testing

namespace kestro_vadu::testing {
namespace {

class LiveFile : public EditorTest {};

TEST_F(LiveFile, a_start_under_the_servers_new_id_carries_the_live_session_across) {
    const std::string old_id = server_.add_file("Report.txt", "7", "text");
    ASSERT_TRUE(start(old_id));
    auto s = live(old_id);
    const std::string new_id = server_.move_file(old_id);
    auto r = start(new_id);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->replaced_file_id, old_id);
    EXPECT_EQ(r->file_id, new_id);
    EXPECT_FALSE(live(old_id));
    EXPECT_EQ(live(new_id), s) << "the same session, its application and lock kept";
    EXPECT_EQ(s->file_id, new_id);
    EXPECT_EQ(s->server_file_id->with([](const std::string& id) { return id; }), new_id);
    EXPECT_TRUE(s->watcher->with([](auto& w) { return w.has_value(); }));
    EXPECT_FALSE(record(old_id));
    ASSERT_TRUE(record(new_id));
    EXPECT_EQ(apps_->launched().size(), 1u);
    EXPECT_TRUE(log_.contains("under a new id — moving the session across"));
}

TEST_F(LiveFile, a_reused_session_queues_local_changes_or_asks_the_user_but_never_overwrites_the_copy) {
    const std::string id = server_.add_file("notes.txt", "7", "v1");
    ASSERT_TRUE(start(id));
    auto s = live(id);
    s->watcher->with([](auto& w) { w.reset(); });

    // Only the local copy moved on: its changes are queued for the upload.
    write_file(s->local_path, "local edit");
    ASSERT_TRUE(start(id));
    EXPECT_EQ(pending_uploads(), 1u);
    EXPECT_TRUE(app_.events_named("file-conflict").empty());

    // The server moved on as well: the user is asked, nothing is replaced.
    server_.set_content(id, "server edit");
    ASSERT_TRUE(start(id));
    EXPECT_EQ(read_file(s->local_path), "local edit");
    EXPECT_TRUE(s->conflict_pending->load());
    const auto conflict = app_.events_named("file-conflict");
    ASSERT_EQ(conflict.size(), 1u);
    EXPECT_EQ(conflict[0]["fileId"], id);
    EXPECT_TRUE(log_.contains("changed on the server since the last sync (and locally) — asking the user"));
}

}  // namespace
}  // namespace kestro_vadu::testing
