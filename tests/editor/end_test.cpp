// The end of a session: what the final sync sends or keeps, what happens to
// the cache folder and the registry entry, the unlock, the close detector's
// reports and the stop, focus and list commands.

#include <functional>
#include <future>

#include "api/files/file_helpers.h"
#include "base/md5.h"
#include "editor/reopen.h"
#include "editor/sign_out.h"
#include "editor_fixture.h"
#include "retry_queue/retry_worker.h"
#include "support/eventually.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;

class EndSession : public EditorTest {
protected:
    editor::SessionPtr open(const std::string& content, const std::string& name = "notes.txt") {
        id_ = server_.add_file(name, "7", content);
        auto r = start(id_);
        EXPECT_TRUE(r) << r.error().text;
        return live(id_);
    }
    editor::SessionPtr take(const std::string& id) {
        return app_.state().sessions->with([&](auto& m) {
            auto n = m.extract(std::string(kHost) + "|" + id);
            return n ? n.mapped() : nullptr;
        });
    }
    std::string id_;
};

TEST_F(EndSession, a_file_closed_unchanged_costs_only_the_unlock_and_keeps_its_cache) {
    auto s = take(open("v1")->file_id);
    server_.clear_requests();
    editor::end_session(*s, false, false, clock_);
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.count_prefix("DELETE", "/api/lock/" + id_), 1u);
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_FALSE(record(id_));
    EXPECT_TRUE(fs::exists(s->local_path));
    EXPECT_FALSE(s->watcher->with([](auto& w) { return w.has_value(); }));
}

TEST_F(EndSession, unsent_changes_are_sent_before_the_unlock_and_a_stop_then_cleans_the_cache) {
    auto s = open("v1");
    write_file(s->local_path, "v2 never saved through the watcher");
    editor::stop_vadu_session(app_, id_, url());
    EXPECT_EQ(server_.content(id_), "v2 never saved through the watcher");
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_FALSE(fs::exists(s->local_path.parent_path()));
    EXPECT_FALSE(record(id_));
    EXPECT_TRUE(log_.contains("[SESSION] Final sync succeeded for notes.txt"));
    EXPECT_TRUE(editor::get_active_sessions(app_).empty());

    // A second stop finds nothing and answers all the same.
    editor::stop_vadu_session(app_, id_, url());
    EXPECT_TRUE(log_.contains("already ended, cleaning up leftover cache"));
}

TEST_F(EndSession, changes_on_both_sides_keep_the_local_copy_and_its_entry_but_release_the_lock) {
    auto s = take(open("v1")->file_id);
    write_file(s->local_path, "mine");
    server_.set_content(id_, "theirs");
    editor::end_session(*s, true, false, clock_);
    EXPECT_EQ(server_.content(id_), "theirs");
    EXPECT_EQ(read_file(s->local_path), "mine");
    EXPECT_TRUE(record(id_)) << "kept for the recovery";
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_EQ(pending_uploads(), 0u);
}

// Without a record of the last sync only the server's hash tells whether
// the copy holds edits: when the copy differs from it, or when the server's
// record cannot be read, nothing tells which side is newer, so nothing is
// overwritten and the copy stays with its entry.
TEST_F(EndSession, without_a_recorded_baseline_a_copy_the_server_cannot_vouch_for_is_kept) {
    struct Case {
        const char* name;
        bool server_readable;
    };
    for (const Case& c : {Case{"differs from the server", true}, Case{"server record unreadable", false}}) {
        SCOPED_TRACE(c.name);
        auto s = take(open("v1", std::string(c.name) + ".txt")->file_id);
        write_file(s->local_path, "edits the server does not have");
        {
            std::lock_guard lk(cache::registry_lock());
            auto r = cache::load_session_registry();
            ASSERT_TRUE(r);
            (*r)[std::string(kHost) + "|" + id_].last_synced_hash.reset();
            cache::persist_session_registry(*r);
        }
        if (!c.server_readable) server_.fail("GET", "/api/", 500, 1000);
        editor::end_session(*s, true, false, clock_);
        server_.clear_faults();
        EXPECT_EQ(read_file(s->local_path), "edits the server does not have") << "the cache folder is not cleaned";
        EXPECT_TRUE(record(id_));
        EXPECT_EQ(server_.content(id_), "v1");
        EXPECT_FALSE(server_.is_locked(id_));
    }
}

TEST_F(EndSession, a_save_landing_during_the_final_sync_upload_is_kept_and_sent_after) {
    auto s = take(open("v1")->file_id);
    write_file(s->local_path, "v2 sent by the final sync");
    // The server's answer to the upload names no file, so the upload asks
    // for the file's record; the editor saves by rename just then, once the
    // upload has checked what it sent.
    server_.set_upload_answer(UploadAnswer::NotJson);
    server_.before_answer("PUT", "/api/file/" + id_ + "/upload", [&] {
        server_.before_answer("GET", "/api/file/" + id_, [&] {
            const fs::path beside = fs::path(s->local_path) += ".new";
            write_file(beside, "v3 saved during the final sync");
            fs::rename(beside, s->local_path);
        });
    });
    editor::end_session(*s, true, false, clock_);
    EXPECT_EQ(server_.content(id_), "v2 sent by the final sync");
    EXPECT_EQ(read_file(s->local_path), "v3 saved during the final sync") << "the folder is not cleaned";
    EXPECT_TRUE(record(id_));
    ASSERT_EQ(pending_uploads(), 1u);
    server_.set_upload_answer(UploadAnswer::Honest);
    retry_queue::RetryWorkerState state;
    retry_queue::run_retry_pass(app_, s->retry_queue, s->api, state, clock_);
    EXPECT_EQ(server_.content(id_), "v3 saved during the final sync");
    EXPECT_EQ(pending_uploads(), 0u);
}

// The lock was taken under the id the file had then: an unlock refused
// under the id the server gave the file since is sent under that one.
TEST_F(EndSession, an_unlock_refused_under_the_new_server_id_is_sent_under_the_original_id) {
    auto s = take(open("v1")->file_id);
    cache::set_persisted_server_file_id(kHost, id_, "5555");
    editor::end_session(*s, false, false, clock_);
    EXPECT_EQ(server_.count_prefix("DELETE", "/api/lock/5555"), 1u);
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_FALSE(log_.contains("Unlock failed"));
}

// A stop that finds no working copy: an editor saving with a backup has
// renamed it away for a moment. Nothing is known to be synced, so the folder
// (with whatever the editor writes next) and the entry stay.
TEST_F(EndSession, a_stop_that_never_sees_the_copy_come_back_keeps_its_folder_and_entry) {
    auto s = take(open("v1")->file_id);
    fs::rename(s->local_path, fs::path(s->local_path) += "~");
    editor::end_session(*s, true, false, clock_);
    EXPECT_TRUE(fs::exists(fs::path(s->local_path) += "~")) << "the folder is not cleaned";
    ASSERT_TRUE(record(id_));
    EXPECT_FALSE(record(id_)->locked) << "the lock it names is released";
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_EQ(server_.content(id_), "v1");
    EXPECT_GE(clock_.sleeps().size(), 10u) << "looked again before giving up";
    EXPECT_TRUE(log_.contains("is missing from its folder — waiting for it to come back"));
}

// Finish (or a sign-out) while the application still has the document open
// (an office suite's owner file beside it): the final sync and the unlock as
// for any stop, but the folder and the entry stay, so that the next open
// finds what the application saves after.
TEST_F(EndSession, a_stop_while_the_document_is_open_syncs_and_unlocks_but_keeps_folder_and_entry) {
    auto s = open("v1");
    const fs::path owner = s->local_path.parent_path() / ".~lock.notes.txt#";
    write_file(owner, "alice,host,home,27.12.2026 01:00;");
    write_file(s->local_path, "v2 typed before the finish");
    editor::stop_vadu_session(app_, id_, url());
    EXPECT_FALSE(live(id_));
    EXPECT_EQ(server_.content(id_), "v2 typed before the finish");
    EXPECT_FALSE(server_.is_locked(id_));
    ASSERT_TRUE(fs::exists(s->local_path));
    ASSERT_TRUE(record(id_));
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    EXPECT_FALSE(record(id_)->locked);

    // The application saves after the finish; the next open keeps that save
    // and sends it.
    write_file(s->local_path, "v3 saved after the finish");
    fs::remove(owner);
    auto again = start(id_);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(read_file(live(id_)->local_path), "v3 saved after the finish");
    EXPECT_EQ(pending_uploads(), 1u) << "queued for the retry worker";

    // Once nothing holds the copy, a stop cleans as usual.
    editor::stop_vadu_session(app_, id_, url());
    EXPECT_EQ(server_.content(id_), "v3 saved after the finish");
    EXPECT_FALSE(fs::exists(s->local_path.parent_path()));
    EXPECT_FALSE(record(id_));
    // A sign-out ends the sessions of an open document alike.
    auto b = open("b1", "b.txt");
    write_file(b->local_path.parent_path() / ".~lock.b.txt#", "alice,host,home,27.12.2026 01:00;");
    write_file(b->local_path, "b2 typed before the sign-out");
    ASSERT_TRUE(editor::sign_out(app_, url(), clock_));
    EXPECT_EQ(server_.content(id_), "b2 typed before the sign-out");
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_TRUE(fs::exists(b->local_path));
    EXPECT_TRUE(record(id_));
}

TEST_F(EndSession, a_failed_final_upload_is_queued_and_the_entry_kept) {
    auto s = take(open("v1")->file_id);
    write_file(s->local_path, "v2");
    server_.fail("PUT", "/api/file/" + id_ + "/upload", 503, 100);
    server_.fail("DELETE", "/api/lock/", 500, 2);
    editor::end_session(*s, true, false, clock_);
    EXPECT_EQ(pending_uploads(), 1u);
    EXPECT_TRUE(record(id_));
    EXPECT_TRUE(fs::exists(s->local_path));
    EXPECT_TRUE(log_.contains("[SESSION] Unlock failed for notes.txt: Unlock failed (500)"));
}

// The document closed while the server cannot be reached, after a save
// made offline or with nothing left to send: the unlock finds no server, the
// entry keeps saying that it owns the lock, and once the server answers the
// worker sends what waits and then releases the lock; colleagues are not
// locked out until the next start.
TEST_F(EndSession, an_unlock_that_found_no_server_is_sent_once_the_server_answers_again) {
    for (const bool saved_offline : {true, false}) {
        SCOPED_TRACE(saved_offline ? "saved offline" : "nothing to send");
        NetworkSwitch net(server_.port());
        through(net);
        auto s = open("v1", saved_offline ? "offline.txt" : "quiet.txt");
        net.set_online(false);
        if (saved_offline) {
            write_file(s->local_path, "v2 saved offline");
            save(*s);
        }
        auto ended = take(id_);
        editor::end_session(*ended, false, false, clock_);
        EXPECT_TRUE(log_.contains("[SESSION] Unlock failed for " + ended->file_name));
        EXPECT_TRUE(server_.is_locked(id_));
        ASSERT_TRUE(record(id_));
        EXPECT_TRUE(record(id_)->locked) << "the entry still owns the lock";

        retry_queue::RetryWorkerState state;
        retry_queue::run_retry_pass(app_, ended->retry_queue, ended->api, state, clock_);
        EXPECT_TRUE(server_.is_locked(id_)) << "held while nothing answers";
        net.set_online(true);
        retry_queue::run_retry_pass(app_, ended->retry_queue, ended->api, state, clock_);
        EXPECT_FALSE(server_.is_locked(id_));
        EXPECT_EQ(server_.content(id_), saved_offline ? "v2 saved offline" : "v1");
        ASSERT_TRUE(record(id_));
        EXPECT_FALSE(record(id_)->locked);
        EXPECT_EQ(pending_uploads(), 0u);
    }
}

// A release that waits for the server never takes a lock that a session of
// the file opened again took meanwhile; one the server refuses for good is
// not tried again.
TEST_F(EndSession, a_waiting_release_leaves_the_lock_of_the_file_opened_again) {
    NetworkSwitch net(server_.port());
    through(net);
    auto s = take(open("v1")->file_id);
    net.set_online(false);
    editor::end_session(*s, false, false, clock_);
    net.set_online(true);
    ASSERT_TRUE(start(id_));
    ASSERT_TRUE(server_.is_locked(id_));
    retry_queue::RetryWorkerState state;
    retry_queue::run_retry_pass(app_, s->retry_queue, s->api, state, clock_);
    EXPECT_TRUE(server_.is_locked(id_)) << "the lock of the live session";
    EXPECT_TRUE(record(id_)->locked);

    auto again = take(id_);
    net.set_online(false);
    editor::end_session(*again, false, false, clock_);
    net.set_online(true);
    server_.fail("DELETE", "/api/lock/", 403, 10);
    server_.clear_requests();
    retry_queue::run_retry_pass(app_, s->retry_queue, s->api, state, clock_);
    retry_queue::run_retry_pass(app_, s->retry_queue, s->api, state, clock_);
    EXPECT_EQ(server_.count_prefix("DELETE", "/api/lock/"), 1u) << "refused for good: asked once";
}

TEST_F(EndSession, the_detectors_reports_name_the_application_and_end_the_session_once) {
    auto s = open("v1");
    editor::handle_close_detector_event(app_, kHost, id_, "app-detected", std::string(" Writer\r\nX: y "));
    EXPECT_EQ(s->api.app_name(), "WriterX: y");
    const auto detected = app_.events_named("file-app-detected");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0]["appName"], " WriterX: y ") << "control characters go, the rest as reported";
    EXPECT_FALSE(log_.contains("\r\nX"));

    editor::handle_close_detector_event(app_, kHost, id_, "something-else", std::nullopt);
    editor::handle_close_detector_event(app_, kHost, id_, "closed", std::nullopt);
    EXPECT_FALSE(live(id_));
    EXPECT_FALSE(server_.is_locked(id_));
    EXPECT_TRUE(fs::exists(s->local_path)) << "an automatic close keeps the cache";
    editor::handle_close_detector_event(app_, kHost, id_, "closed", std::nullopt);
    const auto ended = app_.events_named("session-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], (nlohmann::json{{"fileId", id_}, {"platformHost", kHost}, {"reason", "file-closed"}}));
    EXPECT_TRUE(log_.contains("[CLOSE] Session " + id_ + " already removed, skipping session-ended event"));
}

// A stop and an automatic close hold the file until its end is done: a
// start meanwhile is told that a session is active instead of opening the
// file under the server lock and the registry entry the end gives up; once
// the end is done the file opens as usual.
TEST_F(EndSession, a_start_during_an_end_is_told_the_file_is_active_and_opens_it_once_the_end_is_done) {
    struct Case {
        const char* ender;
        std::function<void()> end;
    };
    for (const Case& c : {
             Case{"stop", [this] { editor::stop_vadu_session(app_, id_, url()); }},
             Case{"close", [this] { editor::handle_close_detector_event(app_, kHost, id_, "closed", std::nullopt); }},
         }) {
        SCOPED_TRACE(c.ender);
        auto s = open("v1", std::string(c.ender) + ".txt");
        write_file(s->local_path, "v2");
        auto file_lock = api::files::local_file_lock(s->local_path);
        std::unique_lock held(*file_lock);  // the final sync waits here, the session out of the table
        auto ending = std::async(std::launch::async, c.end);
        const bool taken_out = eventually([&] { return !live(id_); }, std::chrono::seconds(10));
        auto during = start(id_);
        held.unlock();
        ending.get();

        ASSERT_TRUE(taken_out);
        ASSERT_FALSE(during);
        EXPECT_EQ(during.error().text, "An editing session is already active for this file");
        EXPECT_EQ(server_.content(id_), "v2");
        EXPECT_FALSE(server_.is_locked(id_));
        EXPECT_FALSE(record(id_));
        EXPECT_FALSE(live(id_));

        auto after = start(id_);
        ASSERT_TRUE(after) << after.error().text;
        ASSERT_TRUE(live(id_));
        EXPECT_TRUE(server_.is_locked(id_));
        EXPECT_TRUE(record(id_));
        EXPECT_EQ(read_file(live(id_)->local_path), "v2");
        editor::suspend_watcher(*take(id_));
    }
}

TEST_F(EndSession, focus_reopens_a_live_file_and_names_a_missing_one) {
    auto s = open("v1");
    ASSERT_TRUE(editor::focus_vadu_session(app_, id_, url()));
    EXPECT_EQ(apps_->opened(), std::vector<fs::path>{s->local_path});
    auto missing = editor::focus_vadu_session(app_, "404", url());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Session not found");
}

}  // namespace
}  // namespace kestro_vadu::testing
