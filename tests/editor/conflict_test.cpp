// Conflicts: what a save, the end of a session and the next start's recovery
// decide when the working copy, the server's copy (changed by another user)
// or both moved on since the last sync, and the user's three answers to a
// conflict: what each leaves on the server and in the cache.

#include <future>

#include "api/files/file_helpers.h"
#include "editor/conflict_resolution.h"
#include "i18n/i18n.h"
#include "recovery_fixture.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(ConflictCopyName, keeps_every_dot_but_the_last_in_the_stem) {
    const std::string label = "version 4 from 15-12-2026 09h05";
    struct Case {
        const char* name;
        const char* copy;
    };
    for (const Case& c : {
             Case{"Report.final.docx", "Report.final — version 4 from 15-12-2026 09h05.docx"},
             Case{"Notes", "Notes — version 4 from 15-12-2026 09h05"},
             Case{".profile", ".profile — version 4 from 15-12-2026 09h05"},
             Case{"archive.", "archive — version 4 from 15-12-2026 09h05."},
             Case{"dir/sub\\Budget 2024.xlsx", "Budget 2024 — version 4 from 15-12-2026 09h05.xlsx"},
             Case{"", " — version 4 from 15-12-2026 09h05"},
             Case{"..", ".. — version 4 from 15-12-2026 09h05"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(editor::conflict_copy_name(c.name, label), c.copy);
    }
}

class Conflicts : public RecoveryTest {
protected:
    Conflicts() : tz_("TZ", "UTC") { clock_.set(sys_days{year(2026) / 12 / 15} + hours(9) + minutes(5) + seconds(30)); }
    ~Conflicts() override { i18n::set_current_language("en"); }

    std::size_t uploads(const std::string& id) { return server_.count("PUT", "/api/file/" + id + "/upload"); }

    // A live session whose copy says "mine" while another user made the
    // server's say "theirs": the save found the conflict.
    editor::SessionPtr in_conflict(const std::string& name = "notes.txt") {
        auto s = open(name, "v1");
        id_ = s->file_id;
        write_file(s->local_path, "mine");
        server_.modify_by_other_user(id_, "theirs");
        const std::size_t conflicts = app_.events_named("file-conflict").size();
        save(*s);
        EXPECT_EQ(app_.events_named("file-conflict").size(), conflicts + 1);
        EXPECT_TRUE(s->conflict_pending->load());
        return s;
    }

    ScopedEnv tz_;
    std::string id_;
};

// One decision, three deciders: a save, the end of the session and the
// recovery after a crash agree on what the state of the two copies means.
TEST_F(Conflicts, save_end_and_recovery_decide_alike_over_local_and_server_changes) {
    struct Case {
        bool local_changed, server_changed, equal;
        const char* outcome;  // nothing, upload, already (on the server), conflict
    };
    enum class Decider { Save, End, Recovery };
    for (const Case& c :
         {Case{false, false, false, "nothing"}, Case{true, false, false, "upload"}, Case{false, true, false, "nothing"},
          Case{true, true, true, "already"}, Case{true, true, false, "conflict"}}) {
        for (Decider d : {Decider::Save, Decider::End, Decider::Recovery}) {
            SCOPED_TRACE(::testing::Message() << "local " << c.local_changed << " server " << c.server_changed
                                              << " equal " << c.equal << " decider " << static_cast<int>(d));
            auto s = open("notes.txt", "v1");
            const std::string id = s->file_id;
            if (c.local_changed) write_file(s->local_path, "mine");
            if (c.server_changed) server_.modify_by_other_user(id, c.equal ? "mine" : "theirs");
            const std::string server_before = server_.content(id);
            const std::size_t events_before = app_.events().size();
            std::string outcome = "nothing";
            if (d == Decider::Save) {
                save(*s);
                const auto events = app_.events();
                for (std::size_t i = events_before; i < events.size(); ++i) {
                    const std::string& name = events[i].first;
                    if (name == "file-conflict") outcome = "conflict";
                    if (name == "file-synced" && outcome == "nothing") outcome = "already";
                }
                if (uploads(id) > 0) outcome = "upload";
            } else if (d == Decider::End) {
                crash(id);
                const std::size_t both = log_.count("changed on both sides");
                const std::size_t already = log_.count("is already on the server");
                editor::end_session(*s, false, false, clock_);
                if (uploads(id) > 0)
                    outcome = "upload";
                else if (log_.count("changed on both sides") > both)
                    outcome = "conflict";
                else if (log_.count("is already on the server") > already)
                    outcome = "already";
            } else {
                crash(id);
                recover();
                if (auto e = entry(id)) {
                    outcome = e->status == "conflict" ? "conflict" : uploads(id) > 0 ? "upload" : "already";
                    EXPECT_NE(e->status, "failed");
                }
                EXPECT_FALSE(server_.is_locked(id)) << "the crashed run's lock is released";
            }
            EXPECT_EQ(outcome, c.outcome);
            const std::string local = read_file(s->local_path);
            if (std::string(c.outcome) == "conflict") {
                EXPECT_EQ(server_.content(id), "theirs");
                EXPECT_EQ(local, "mine") << "the user's version stays where it is";
                EXPECT_TRUE(record(id)) << "kept for the user's decision";
            } else {
                EXPECT_EQ(server_.content(id), c.local_changed ? local : server_before);
            }
            if (live(id)) crash(id);
            cache::remove_persisted_session(kHost, id);
            app_.state().recovery_report->with([](auto& r) { r.clear(); });
        }
    }
}

TEST_F(Conflicts, overwrite_puts_the_local_copy_over_the_other_users_version) {
    auto s = in_conflict();
    ASSERT_TRUE(editor::resolve_conflict_overwrite(app_, id_, url(), clock_));
    EXPECT_EQ(server_.content(id_), "mine");
    EXPECT_EQ(server_.version_of(id_), 3) << "ours, Bob's, ours again";
    EXPECT_EQ(server_.names_in("7"), (std::vector<std::string>{"notes.txt"}));
    EXPECT_EQ(read_file(s->local_path), "mine");
    EXPECT_FALSE(s->conflict_pending->load());
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    EXPECT_TRUE(live(id_));
    EXPECT_TRUE(log_.contains("[SESSION] Conflict resolved: overwriting server for " + id_));

    // The next save finds nothing to send.
    save(*s);
    EXPECT_EQ(uploads(id_), 1u);
}

TEST_F(Conflicts, keep_remote_puts_the_other_users_version_into_the_working_copy) {
    auto s = in_conflict();
    ASSERT_TRUE(editor::resolve_conflict_keep_remote(app_, id_, url(), clock_));
    EXPECT_EQ(server_.content(id_), "theirs");
    EXPECT_EQ(server_.version_of(id_), 2);
    EXPECT_EQ(server_.names_in("7"), (std::vector<std::string>{"notes.txt"}));
    EXPECT_EQ(read_file(s->local_path), "theirs");
    EXPECT_EQ(uploads(id_), 0u);
    EXPECT_FALSE(s->conflict_pending->load());
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    save(*s);
    EXPECT_EQ(uploads(id_), 0u) << "the copy is the server's";
}

// The user took the other user's version while the editor still shows the
// old text: its next save of that text (a "save anyway") is a conflict again,
// not an upload over the other user's version. Deciding again, or a save of
// the server's version, ends that.
TEST_F(Conflicts, after_taking_the_server_version_a_save_of_the_editors_old_text_is_a_conflict_again) {
    for (const bool keep_both : {false, true}) {
        SCOPED_TRACE(keep_both ? "keep both" : "keep remote");
        in_conflict(keep_both ? "both.txt" : "remote.txt");
        if (keep_both)
            ASSERT_TRUE(editor::resolve_conflict_keep_both(app_, id_, url(), hooks_));
        else
            ASSERT_TRUE(editor::resolve_conflict_keep_remote(app_, id_, url(), clock_));
        auto original = live(id_);
        ASSERT_TRUE(original);
        ASSERT_EQ(read_file(original->local_path), "theirs");

        const std::size_t conflicts = app_.events_named("file-conflict").size();
        write_file(original->local_path, "mine, saved anyway");
        save(*original);
        EXPECT_EQ(server_.content(id_), "theirs");
        EXPECT_EQ(app_.events_named("file-conflict").size(), conflicts + 1);
        EXPECT_TRUE(original->conflict_pending->load());

        ASSERT_TRUE(editor::resolve_conflict_overwrite(app_, id_, url(), clock_));
        EXPECT_EQ(server_.content(id_), "mine, saved anyway");
        write_file(original->local_path, "a later edit");
        save(*original);
        EXPECT_EQ(server_.content(id_), "a later edit") << "decided: saves upload again";
        EXPECT_EQ(app_.events_named("file-conflict").size(), conflicts + 1);
    }
    // The watcher's look at what the agent itself wrote into the copy is no
    // save of the editor's; a save of the server's version by the editor
    // shows it read it.
    in_conflict("read.txt");
    ASSERT_TRUE(editor::resolve_conflict_keep_remote(app_, id_, url(), clock_));
    auto s = live(id_);
    save(*s);
    write_file(s->local_path, "mine, saved anyway");
    const std::size_t conflicts = app_.events_named("file-conflict").size();
    save(*s);
    EXPECT_EQ(server_.content(id_), "theirs");
    EXPECT_EQ(app_.events_named("file-conflict").size(), conflicts + 1);
    ASSERT_TRUE(editor::resolve_conflict_keep_remote(app_, id_, url(), clock_));
    fs::remove(s->local_path);
    write_file(s->local_path, "theirs");
    save(*s);
    write_file(s->local_path, "edited after reading theirs");
    save(*s);
    EXPECT_EQ(server_.content(id_), "edited after reading theirs");
}

// The editor saves its old text again while keep-both opens the original
// anew (here: as the opening reads the folder's name, once the session
// watches its copy): that save is a conflict too.
TEST_F(Conflicts, a_save_of_the_old_text_while_keep_both_opens_the_original_again_is_a_conflict) {
    auto s = in_conflict();
    const fs::path local = s->local_path;
    s.reset();
    std::atomic<bool> saved{false};
    server_.before_answer("GET", "/api/folder/7", [&] {
        write_file(local, "mine, saved anyway");
        const auto handled = [&] {
            return server_.content(id_) != "theirs" || app_.events_named("file-conflict").size() > 1;
        };
        saved = eventually(handled, seconds(20));
    });
    ASSERT_TRUE(editor::resolve_conflict_keep_both(app_, id_, url(), hooks_));
    EXPECT_TRUE(saved) << "the save watcher handled the save";
    EXPECT_EQ(server_.content(id_), "theirs");
    EXPECT_EQ(app_.events_named("file-conflict").size(), 2u);
    EXPECT_TRUE(live(id_)->conflict_pending->load());
}

TEST_F(Conflicts, keep_both_makes_a_named_copy_beside_the_file_and_edits_both) {
    struct Case {
        const char* language;
        bool versions_readable;
        const char* copy;
    };
    for (const Case& c : {Case{"en", true, "notes — version 3 from 15-12-2026 09h05.txt"},
                          Case{"fr", true, "notes — version 3 du 15-12-2026 09h05.txt"},
                          Case{"en", false, "notes — my version from 15-12-2026 09h05.txt"},
                          Case{"fr", false, "notes — ma version du 15-12-2026 09h05.txt"}}) {
        SCOPED_TRACE(c.copy);
        i18n::set_current_language(c.language);
        auto s = in_conflict();
        if (!c.versions_readable) server_.set_versions_answer(id_, "[]");
        retry_queue::queue_failed_upload(*app_.state().retry_queue, kHost, id_, "notes.txt", "7", s->local_path,
                                         client_, false);
        auto r = editor::resolve_conflict_keep_both(app_, id_, url(), hooks_);
        ASSERT_TRUE(r) << r.error().text;

        const auto copy_id = server_.find("7", c.copy);
        ASSERT_TRUE(copy_id);
        EXPECT_EQ(server_.content(*copy_id), "mine");
        EXPECT_EQ(server_.content(id_), "theirs");
        EXPECT_EQ(server_.version_of(id_), 2) << "the conflicting file is not written";
        EXPECT_EQ(r->original_session.file_id, id_);
        EXPECT_EQ(r->new_session.file_id, *copy_id);
        EXPECT_EQ(r->new_session.file_name, c.copy);
        EXPECT_EQ(pending_uploads(), 0u) << "the edits left through the copy";

        // Both are live; the original's cache holds the server's version
        // again, the copy's cache the user's.
        ASSERT_TRUE(live(id_));
        ASSERT_TRUE(live(*copy_id));
        EXPECT_FALSE(live(id_)->conflict_pending->load());
        EXPECT_EQ(read_file(live(id_)->local_path), "theirs");
        EXPECT_EQ(read_file(live(*copy_id)->local_path), "mine");
        EXPECT_EQ(live(*copy_id)->local_path.parent_path().filename(), *copy_id);
        // Each reports its own later conflicts.
        EXPECT_EQ(registered_flag(id_), live(id_)->conflict_pending);
        EXPECT_EQ(registered_flag(*copy_id), live(*copy_id)->conflict_pending);

        crash(id_);
        crash(*copy_id);
        server_.remove_file(id_);
        server_.remove_file(*copy_id);
        app_.state().sessions->with([](auto& m) { m.clear(); });
    }
}

TEST_F(Conflicts, keep_both_follows_a_file_the_server_gave_a_new_id_and_echoes_the_url_as_sent) {
    auto s = in_conflict();
    const std::string new_id = server_.move_file(id_);
    editor::refresh_server_identity(*s, new_id);
    const std::string sent_url = url() + "/";
    auto r = editor::resolve_conflict_keep_both(app_, id_, sent_url, hooks_);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->original_session.file_id, new_id);
    EXPECT_EQ(r->original_session.platform_url, sent_url);
    EXPECT_EQ(r->new_session.platform_url, sent_url);
    EXPECT_TRUE(live(new_id));
    EXPECT_FALSE(live(id_));
    crash(new_id);
    crash(r->new_session.file_id);
}

TEST_F(Conflicts, a_failed_resolution_leaves_the_conflict_pending_and_can_be_sent_again) {
    auto s = in_conflict();
    server_.fail("PUT", "/api/file/" + id_ + "/upload", 500, 3);
    auto r = editor::resolve_conflict_overwrite(app_, id_, url(), clock_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("(500"), std::string::npos) << r.error().text;
    EXPECT_TRUE(s->conflict_pending->load());
    EXPECT_EQ(server_.content(id_), "theirs");
    EXPECT_TRUE(editor::resolve_conflict_overwrite(app_, id_, url(), clock_));
    EXPECT_EQ(server_.content(id_), "mine");

    auto s2 = in_conflict("other.txt");
    server_.remove_file(id_);
    auto gone = editor::resolve_conflict_keep_remote(app_, id_, url(), clock_);
    EXPECT_FALSE(gone);
    EXPECT_TRUE(s2->conflict_pending->load());
    EXPECT_EQ(read_file(s2->local_path), "mine");

    // A body that does not match the MD5 the server announces never reaches
    // the working copy.
    auto s3 = in_conflict("third.txt");
    const auto baseline = record(id_)->last_synced_hash;
    server_.set_download_mode(DownloadMode::WrongBytes);
    auto spoiled = editor::resolve_conflict_keep_remote(app_, id_, url(), clock_);
    server_.set_download_mode(DownloadMode::Honest);
    EXPECT_FALSE(spoiled);
    EXPECT_TRUE(s3->conflict_pending->load());
    EXPECT_EQ(read_file(s3->local_path), "mine");
    EXPECT_EQ(record(id_)->last_synced_hash, baseline);
    ASSERT_TRUE(editor::resolve_conflict_keep_remote(app_, id_, url(), clock_));
    EXPECT_EQ(read_file(s3->local_path), "theirs");
}

TEST_F(Conflicts, a_copy_that_cannot_be_created_gives_the_session_back_with_its_flag_registered) {
    auto s = in_conflict();
    server_.fail("POST", "/api/file/upload", 500);
    auto r = editor::resolve_conflict_keep_both(app_, id_, url(), hooks_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("500"), std::string::npos) << r.error().text;
    ASSERT_EQ(live(id_), s);
    EXPECT_TRUE(s->watching->load());
    EXPECT_TRUE(s->watcher->with([](auto& w) { return w.has_value(); }));
    EXPECT_TRUE(s->close_detector->with([](auto& d) { return d.has_value(); }));
    EXPECT_TRUE(s->conflict_pending->load());
    // The retry worker reports a conflict it meets on a later retry through
    // the flag registered under the session's key.
    EXPECT_EQ(registered_flag(id_), s->conflict_pending);
    EXPECT_EQ(server_.names_in("7"), (std::vector<std::string>{"notes.txt"}));
}

// A second keep both of the same file, sent while the first holds the
// session out of the table, finds no session; the session the first gives
// back when its copy fails keeps its flag.
TEST_F(Conflicts, keep_both_of_a_session_held_out_of_the_table_leaves_its_flag) {
    auto s = in_conflict();
    const std::string key = std::string(kHost) + "|" + id_;
    ASSERT_EQ(editor::take_live_session(app_.state(), key), s);
    EXPECT_EQ(editor::resolve_conflict_keep_both(app_, id_, url(), hooks_).error().text, "Session not found");
    EXPECT_EQ(registered_flag(id_), s->conflict_pending);
    ASSERT_EQ(editor::insert_live_session(app_.state(), key, s), s);
    EXPECT_EQ(registered_flag(id_), s->conflict_pending);
}

// While keep both creates the copy the file has no session in the table; a
// start of the file meanwhile is told that a session is active, and the
// session keep both opens again holds the server lock, the registry entry
// and the flag that the end of the conflicting one gave up.
TEST_F(Conflicts, a_start_during_keep_both_is_told_the_file_is_active_and_takes_nothing_from_it) {
    auto s = in_conflict();
    const std::size_t locks_before = server_.count_prefix("PUT", "/api/lock/" + id_);
    auto file_lock = api::files::local_file_lock(s->local_path);
    std::unique_lock held(*file_lock);  // keep both waits here, the session out of the table
    auto keep_both =
        std::async(std::launch::async, [&] { return editor::resolve_conflict_keep_both(app_, id_, url(), hooks_); });
    const bool taken_out = eventually([&] { return !live(id_); }, std::chrono::seconds(10));
    auto started = start(id_);
    held.unlock();
    auto r = keep_both.get();

    ASSERT_TRUE(taken_out);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "An editing session is already active for this file");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(server_.count_prefix("PUT", "/api/lock/" + id_), locks_before + 1) << "only the reopening locks";
    auto original = live(id_);
    ASSERT_TRUE(original);
    EXPECT_NE(original, s);
    EXPECT_TRUE(original->locked);
    EXPECT_TRUE(server_.is_locked(id_));
    EXPECT_TRUE(record(id_));
    EXPECT_EQ(registered_flag(id_), original->conflict_pending);
    EXPECT_EQ(read_file(original->local_path), "theirs");
    const auto copy_id = server_.find("7", "notes — version 3 from 15-12-2026 09h05.txt");
    ASSERT_TRUE(copy_id) << "the edits are in the copy";
    EXPECT_EQ(server_.content(*copy_id), "mine");
    crash(id_);
    crash(*copy_id);
}

TEST_F(Conflicts, answers_without_a_live_session_name_it_and_keep_both_still_drops_the_retry) {
    retry_queue::queue_failed_upload(*app_.state().retry_queue, kHost, "99", "gone.txt", "7", "/nowhere", client_,
                                     false);
    EXPECT_EQ(editor::resolve_conflict_overwrite(app_, "99", url(), clock_).error().text, "Session not found");
    EXPECT_EQ(editor::resolve_conflict_keep_remote(app_, "99", url(), clock_).error().text, "Session not found");
    EXPECT_EQ(pending_uploads(), 1u);
    i18n::set_current_language("fr");
    EXPECT_EQ(editor::resolve_conflict_keep_both(app_, "99", url(), hooks_).error().text, "Session introuvable");
    EXPECT_EQ(pending_uploads(), 0u);
}

}  // namespace
}  // namespace kestro_vadu::testing
