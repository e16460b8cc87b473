// The recovery at the next start of sessions a dead run left: which records
// produce a report entry, which go and which stay for another start, the
// toasts, the release of the dead run's server lock, a file the server moved
// meanwhile, and a recovery that is itself cut short.

#include <cctype>

#include "base/md5.h"
#include "cache/cache_folders.h"
#include "api/locks/locks.h"
#include "editor/conflict_resolution.h"
#include "editor/reopen.h"
#include "editor/resume_session.h"
#include "platform/file_changes.h"
#include "platform/local_user.h"
#include "recovery_fixture.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;

class Recovery : public RecoveryTest {
protected:
    std::string lock_path(const std::string& id) { return "/api/lock/" + id; }
    void edit_record(const std::string& id, const std::function<void(cache::PersistedSession&)>& f) {
        std::lock_guard lk(cache::registry_lock());
        auto r = cache::load_session_registry();
        ASSERT_TRUE(r);
        f((*r)[std::string(kHost) + "|" + id]);
        cache::persist_session_registry(*r);
    }
};

TEST_F(Recovery, each_record_ends_sent_failed_conflict_or_quietly_and_only_the_unsettled_stay) {
    struct Case {
        const char* what;
        std::function<void(editor::ActiveSession&)> after_crash;
        const char* status;  // "" for no entry
        bool kept;           // the record waits for the next start
        const char* toast;   // title, "" for none
        const char* server;  // the server's content afterwards
    };
    const std::vector<Case> cases = {
        {"edited, server unchanged", [](editor::ActiveSession& s) { write_file(s.local_path, "mine"); }, "sent", false,
         "", "mine"},
        {"unchanged, baseline written in capitals with a blank",
         [this](editor::ActiveSession& s) {
             std::string upper = *base::md5_file_hex(s.local_path) + " ";
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             edit_record(s.file_id, [&](auto& r) { r.last_synced_hash = upper; });
         },
         "", false, "", "v1"},
        {"edited, the upload refused",
         [this](editor::ActiveSession& s) {
             write_file(s.local_path, "mine");
             server_.fail("PUT", "/api/file/" + s.file_id + "/upload", 500, 10);
         },
         "failed", true, "Kestro Vadu — Recovery failed", "v1"},
        {"edited on both sides",
         [this](editor::ActiveSession& s) {
             write_file(s.local_path, "mine");
             server_.modify_by_other_user(s.file_id, "theirs");
         },
         "conflict", true, "Kestro Vadu — Conflict detected after restart", "theirs"},
        {"never synced",
         [this](editor::ActiveSession& s) {
             write_file(s.local_path, "mine");
             edit_record(s.file_id, [](auto& r) { r.last_synced_hash.reset(); });
         },
         "", false, "", "v1"},
        {"working copy deleted", [](editor::ActiveSession& s) { fs::remove(s.local_path); }, "", false, "", "v1"},
        {"working copy unreadable",
         [](editor::ActiveSession& s) {
             fs::remove(s.local_path);
             fs::create_directory(s.local_path);
         },
         "", true, "", "v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = open("notes.txt", "v1");
        const std::string id = s->file_id;
        ASSERT_TRUE(server_.is_locked(id));
        crash(id);
        c.after_crash(*s);
        const auto before = record(id);
        const std::size_t toasts_before = toasts().size();
        const bool copy_there = fs::exists(s->local_path);
        recover();

        const auto e = entry(id);
        EXPECT_EQ(e ? e->status : "", c.status);
        EXPECT_EQ(record(id).has_value(), c.kept);
        if (c.kept && before && !std::string(c.status).empty()) {
            EXPECT_EQ(record(id)->last_synced_hash, before->last_synced_hash) << "written back as it was";
        }
        EXPECT_EQ(toasts().size(), toasts_before + (std::string(c.toast).empty() ? 0 : 1));
        if (toasts().size() > toasts_before) {
            EXPECT_EQ(toasts().back().first, c.toast);
            EXPECT_NE(toasts().back().second.find("notes.txt"), std::string::npos);
        }
        EXPECT_EQ(server_.content(id), c.server);
        EXPECT_FALSE(server_.is_locked(id)) << "the dead run's lock goes in every case";
        EXPECT_EQ(fs::exists(s->local_path), copy_there) << "recovery deletes no working copy";

        cache::remove_persisted_session(kHost, id);
        server_.remove_file(id);
    }
}

TEST_F(Recovery, a_sent_copy_leaves_its_hash_in_the_marker_and_an_upload_already_done_is_not_repeated) {
    auto s = open("notes.txt", "v1");
    const std::string id = s->file_id;
    write_file(s->local_path, "mine");
    crash(id);
    // The upload reached the server, its answer did not reach the agent.
    server_.set_content(id, "mine");
    recover();
    ASSERT_TRUE(entry(id));
    EXPECT_EQ(entry(id)->status, "sent");
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u);
    EXPECT_EQ(cache::read_synced_marker(s->local_path), *base::md5_file_hex(s->local_path));
    EXPECT_TRUE(log_.contains("[RECOVERY] " + id + " already on server (ack was lost before crash)"));
    EXPECT_FALSE(record(id));
}

TEST_F(Recovery, the_event_carries_the_entries_in_record_order_with_the_versions_of_a_conflict) {
    auto a = open("a.txt", "a1");
    auto b = open("b.txt", "b1");
    auto c = open("c.txt", "c1");
    write_file(a->local_path, "a2");
    write_file(b->local_path, "b2");
    server_.modify_by_other_user(b->file_id, "b-theirs", "Carla");
    for (const auto& s : {a, b, c}) crash(s->file_id);
    recover();
    const auto events = app_.events_named("recovery-report");
    ASSERT_EQ(events.size(), 1u);
    const auto& files = events[0]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["fileId"], a->file_id);
    EXPECT_EQ(files[0]["status"], "sent");
    EXPECT_TRUE(files[0]["nextVersion"].is_null());
    EXPECT_EQ(files[1]["fileId"], b->file_id);
    EXPECT_EQ(files[1]["status"], "conflict");
    EXPECT_EQ(files[1]["modifiedBy"], "Carla");
    EXPECT_EQ(files[1]["nextVersion"], 3);
    EXPECT_FALSE(files[1]["modifiedAt"].is_null());
    EXPECT_EQ(files[1]["platformHost"], "127.0.0.1") << "the key cards of that platform carry";
    EXPECT_EQ(files[1].size(), 10u) << "no local path, no baseline";
    EXPECT_EQ(files[1]["savedAfterFinish"], false) << "cut off by the stop";
    EXPECT_EQ(report().size(), 2u);
}

TEST_F(Recovery, nothing_to_report_sends_no_event_and_keeps_the_report) {
    app_.state().recovery_report->with([](auto& r) { r.push_back(agent::RecoveryEntry{}); });
    editor::recover_stale_sessions(app_, {}, notifier(), clock_);
    auto s = open("notes.txt", "v1");
    crash(s->file_id);
    recover();
    EXPECT_TRUE(app_.events_named("recovery-report").empty());
    EXPECT_EQ(report().size(), 1u);
}

TEST_F(Recovery, a_file_the_server_moved_is_found_by_name_and_its_record_carries_the_new_id) {
    auto s = open("notes.txt", "v1");
    const std::string id = s->file_id;
    write_file(s->local_path, "mine");
    crash(id);
    const std::string new_id = server_.move_file(id);
    server_.modify_by_other_user(new_id, "theirs");
    recover();
    ASSERT_TRUE(entry(id));
    EXPECT_EQ(entry(id)->status, "conflict");
    ASSERT_TRUE(record(id));
    EXPECT_EQ(record(id)->server_file_id, new_id);
    // The lock was taken under the old id, which the server no longer knows.
    EXPECT_TRUE(log_.contains("[RECOVERY] Failed to unlock stale file " + id));
}

TEST_F(Recovery, an_unlock_refused_under_the_server_id_is_tried_once_more_under_the_file_id) {
    auto s = open("notes.txt", "v1");
    const std::string id = s->file_id;
    crash(id);
    edit_record(id, [](auto& r) { r.server_file_id = "5555"; });
    recover();
    EXPECT_EQ(server_.count_prefix("DELETE", lock_path("5555")), 1u);
    EXPECT_EQ(server_.count_prefix("DELETE", lock_path(id)), 1u);
    EXPECT_FALSE(server_.is_locked(id));
    EXPECT_FALSE(log_.contains("Failed to unlock stale file"));
}

TEST_F(Recovery, without_a_stored_account_edits_fail_and_wait_for_the_next_start) {
    auto s = open("notes.txt", "v1");
    const std::string id = s->file_id;
    write_file(s->local_path, "mine");
    crash(id);
    ASSERT_TRUE(secure_storage::save_all_credentials({}));
    recover();
    EXPECT_TRUE(
        log_.contains("[RECOVERY] No stored credentials for 127.0.0.1 — recovery for " + id + " will likely fail"));
    ASSERT_TRUE(entry(id));
    EXPECT_EQ(entry(id)->status, "failed");
    EXPECT_TRUE(record(id));
    EXPECT_TRUE(log_.contains("[RECOVERY] Failed to unlock stale file " + id));
    EXPECT_EQ(toasts().size(), 1u);
}

// A run that ends while it recovers (killed again, or stopped) leaves every
// record it had not settled to the next start.
TEST_F(Recovery, a_recovery_cut_short_leaves_its_records_to_the_next_start) {
    auto s = open("notes.txt", "v1");
    const std::string id = s->file_id;
    write_file(s->local_path, "mine");
    crash(id);
    auto records = cache::read_stale_sessions();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_TRUE(record(id)) << "reading the records leaves them in place";
    {
        FakeApplication stopping;
        stopping.runtime().stop();
        editor::recover_stale_sessions(stopping, *records, notifier(), clock_);
    }
    EXPECT_TRUE(record(id));
    EXPECT_EQ(server_.content(id), "v1");

    recover();
    EXPECT_EQ(server_.content(id), "mine");
    EXPECT_FALSE(record(id));
}

// The agent stopped (a quit, a crash) while the document stayed open in its
// editor: the next start takes the session up again instead of ending it
// under the open document. The edit saved while the agent was away is
// queued, the server lock is taken again when the server let it go, later
// saves reach the server, and the close unlocks.
TEST_F(Recovery, a_document_still_open_is_taken_up_again_as_a_live_session) {
    const auto [id, local] = crash_with_the_document_open();
    write_file(local, "saved while the agent was away");
    ASSERT_TRUE(api::locks::unlock_file(client_, id));

    recover();
    auto resumed = live(id);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(server_.is_locked(id));
    EXPECT_TRUE(report().empty()) << "no banner: nothing was recovered";
    EXPECT_TRUE(toasts().empty());
    ASSERT_EQ(app_.events_named("session-resumed").size(), 1u);
    EXPECT_EQ(app_.events_named("session-resumed")[0].value("fileId", ""), id);
    EXPECT_EQ(app_.events_named("session-resumed")[0].value("locked", false), true);
    ASSERT_EQ(editor::resumed_sessions(app_).size(), 1u);
    EXPECT_EQ(pending_uploads(), 1u) << "the edit saved meanwhile waits for its upload";
    ASSERT_TRUE(record(id));
    EXPECT_TRUE(record(id)->locked);

    write_file(local, "saved after the restart");
    save(*resumed);
    EXPECT_EQ(server_.content(id), "saved after the restart");

    editor::handle_close_detector_event(app_, kHost, id, "closed", std::nullopt);
    EXPECT_FALSE(live(id));
    EXPECT_FALSE(server_.is_locked(id));
    EXPECT_TRUE(editor::resumed_sessions(app_).empty());
    ASSERT_TRUE(start(id));
    EXPECT_TRUE(editor::resumed_sessions(app_).empty()) << "a later opening is not one taken up again";
}

// The copy taken up again holds an edit made while the agent was away, and a
// colleague changed the file too: the conflict is announced, and a panel
// that comes up only later learns it with the session, for as long as it
// waits for the user's choice.
TEST_F(Recovery, a_conflict_found_when_a_session_is_taken_up_again_comes_with_it_while_it_waits) {
    const auto [id, local] = crash_with_the_document_open();
    write_file(local, "mine, saved while the agent was away");
    server_.modify_by_other_user(id, "theirs", "Marie Dupont");

    recover();
    ASSERT_TRUE(live(id));
    EXPECT_TRUE(live(id)->conflict_pending->load());
    ASSERT_EQ(app_.events_named("file-conflict").size(), 1u);
    auto resumed = editor::resumed_sessions(app_);
    ASSERT_EQ(resumed.size(), 1u);
    ASSERT_TRUE(resumed[0].conflict);
    EXPECT_EQ(*resumed[0].conflict, app_.events_named("file-conflict")[0]);
    EXPECT_EQ((*resumed[0].conflict)["modifiedBy"], "Marie Dupont");

    ASSERT_TRUE(editor::resolve_conflict_overwrite(app_, id, url(), clock_));
    resumed = editor::resumed_sessions(app_);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_FALSE(resumed[0].conflict) << "resolved: the card is editing again";
}

// A colleague took the file's lock while the agent was away (the previous
// run's lock ran out): the session taken up again goes on without it, and
// neither its end nor a later start releases the colleague's lock.
TEST_F(Recovery, a_document_still_open_whose_lock_a_colleague_took_meanwhile_leaves_that_lock_alone) {
    const auto [id, local] = crash_with_the_document_open();
    ASSERT_TRUE(api::locks::unlock_file(client_, id));
    server_.set_lock(id, {{"locked", true}, {"by", "carol"}});
    const auto releases = [&] { return server_.count_prefix("DELETE", lock_path(id)); };
    const std::size_t before = releases();

    recover();
    auto resumed = live(id);
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(resumed->locked) << "the lock is carol's";
    EXPECT_TRUE(resumed->server_locked);
    ASSERT_TRUE(record(id));
    EXPECT_FALSE(record(id)->locked);
    EXPECT_TRUE(log_.contains("[RECOVERY] " + id + " is locked on the server by somebody else"));

    editor::handle_close_detector_event(app_, kHost, id, "closed", std::nullopt);
    EXPECT_FALSE(live(id));
    recover();
    EXPECT_EQ(releases(), before);
    EXPECT_TRUE(server_.is_locked(id));
}

// The agent stopped while the server took the upload in, before its answer
// came: the copy taken up again is the server's version, its new baseline,
// and the next save is a plain upload, not a conflict.
TEST_F(Recovery, a_copy_the_server_took_in_while_the_agent_stopped_is_its_new_baseline) {
    const auto [id, local] = crash_with_the_document_open();
    write_file(local, "sent, answer lost");
    server_.set_content(id, "sent, answer lost");

    recover();
    auto resumed = live(id);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(record(id)->last_synced_hash, server_.md5_of(id));
    EXPECT_EQ(pending_uploads(), 0u);
    write_file(local, "saved after the restart");
    save(*resumed);
    EXPECT_EQ(server_.content(id), "saved after the restart");
    EXPECT_TRUE(app_.events_named("file-conflict").empty());
}

// Only what shows this document open keeps it: a process holding it, or
// its own fresh owner file while a window names it. An owner file a crashed
// office left, another document's window ("old_notes.txt"), a mail about it
// ("Re: notes.txt") each alone would take up a session that never ends.
TEST(WorkingCopyHeld, a_holder_or_its_own_fresh_owner_file_with_its_window_keeps_the_copy_open) {
    enum class Owner { None, Fresh, BeforeTheBoot, OfAnotherComputer };
    const struct {
        const char* what;
        watcher::InUseProbe probe;
        Owner owner;
        std::vector<platform::TopWindow> windows;
        bool held;
    } cases[] = {
        {"a process holds it", {{"gedit"}, "in-use", true}, Owner::None, {}, true},
        {"a process writes it", {{}, "write-share", true}, Owner::None, {}, true},
        {"its fresh owner file and a window naming it",
         {{}, "owner-file", true},
         Owner::Fresh,
         {{"notes.txt - Writer", 42}},
         true},
        {"an owner file alone", {{}, "owner-file", true}, Owner::Fresh, {}, false},
        {"an owner file from before the computer started",
         {{}, "owner-file", true},
         Owner::BeforeTheBoot,
         {{"notes.txt - Writer", 42}},
         false},
        {"an owner file of another computer",
         {{}, "owner-file", true},
         Owner::OfAnotherComputer,
         {{"notes.txt - Writer", 42}},
         false},
        {"another document's owner file", {{}, "owner-file", true}, Owner::None, {{"notes.txt - Writer", 42}}, false},
        {"a window naming it", {{}, "none", false}, Owner::None, {{"Notes.TXT - Writer", 42}}, false},
        {"a mail about it", {{}, "none", false}, Owner::None, {{"Re: notes.txt - Mail", 42}}, false},
        {"its owner file and a window of another file",
         {{}, "owner-file", true},
         Owner::Fresh,
         {{"old_notes.txt - Writer", 42}},
         false},
        {"its owner file and a window of no process",
         {{}, "owner-file", true},
         Owner::Fresh,
         {{"notes.txt - Writer", 0}},
         false},
        {"nothing", {{}, "none", false}, Owner::None, {}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path copy = dir.path() / "notes.txt";
        write_file(copy, "text");
        const std::string here = "," + platform::login_name() + "," + platform::host_name() + ",27.12.2026 01:00,;";
        switch (c.owner) {
            case Owner::None:
                write_file(dir.path() / ".~lock.other.txt#", here);
                break;
            case Owner::Fresh:
                write_file(watcher::owner_file_of(copy), here);
                break;
            case Owner::BeforeTheBoot:
                write_file(watcher::owner_file_of(copy), here);
                fs::last_write_time(watcher::owner_file_of(copy),
                                    fs::file_time_type::clock::from_sys(
                                        std::chrono::system_clock::now() -
                                        std::chrono::duration_cast<std::chrono::seconds>(platform::time_since_boot()) -
                                        std::chrono::hours(1)));
                break;
            case Owner::OfAnotherComputer:
                write_file(watcher::owner_file_of(copy),
                           "," + platform::login_name() + ",elsewhere,27.12.2026 01:00,;");
                break;
        }
        FakeWindowList windows;
        windows.set(c.windows);
        const auto probe = [&](const fs::path&) { return c.probe; };
        EXPECT_EQ(editor::working_copy_held(copy, probe, windows), c.held) << c.what;
    }
}

// The user opened the file again before the recovery reached its record:
// the record is settled without touching the new session's server lock, and
// a document still open is not taken up a second time beside that session.
TEST_F(Recovery, a_file_opened_again_meanwhile_keeps_its_server_lock) {
    for (const bool still_open : {false, true}) {
        SCOPED_TRACE(still_open ? "the document still open" : "the document closed");
        auto s = open(still_open ? "open.txt" : "closed.txt", "v1");
        const std::string id = s->file_id;
        crash(id);
        s.reset();
        auto records = cache::read_stale_sessions();
        ASSERT_TRUE(records);
        std::erase_if(*records, [&](const auto& r) { return r.file_id != id; });
        ASSERT_TRUE(start(id));
        ASSERT_TRUE(server_.is_locked(id));
        const auto opened = live(id);
        still_open_ = still_open;

        recover(*records);
        EXPECT_EQ(live(id), opened);
        EXPECT_TRUE(opened->watcher->with([](auto& w) { return w.has_value(); }));
        EXPECT_TRUE(server_.is_locked(id));
        EXPECT_TRUE(record(id)) << "the live session's record stays";
        EXPECT_TRUE(log_.contains("[RECOVERY] " + id + " has a live session — its server lock stays"));
        EXPECT_TRUE(app_.events_named("session-resumed").empty());
        EXPECT_TRUE(editor::resumed_sessions(app_).empty());
    }
}

}  // namespace
}  // namespace kestro_vadu::testing
