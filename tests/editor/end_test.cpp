// The end of a session: what the final sync sends or keeps, what happens to
// the cache folder and the registry entry, the unlock, the close detector's
// reports and the stop, focus and list commands.

#include <functional>
#include <future>

#include "api/files/file_helpers.h"
#include "base/md5.h"
#include "editor/reopen.h"
#include "editor_fixture.h"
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

TEST_F(EndSession, without_a_recorded_baseline_a_copy_that_differs_from_the_server_is_kept) {
    auto s = take(open("v1")->file_id);
    write_file(s->local_path, "edits the server does not have");
    {
        std::lock_guard lk(cache::registry_lock());
        auto r = cache::load_session_registry();
        ASSERT_TRUE(r);
        (*r)[std::string(kHost) + "|" + id_].last_synced_hash.reset();
        cache::persist_session_registry(*r);
    }
    editor::end_session(*s, true, false, clock_);
    EXPECT_EQ(read_file(s->local_path), "edits the server does not have") << "the cache folder is not cleaned";
    EXPECT_TRUE(record(id_));
    EXPECT_EQ(server_.content(id_), "v1") << "nothing tells which side is newer: nothing is overwritten";
    EXPECT_FALSE(server_.is_locked(id_));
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
