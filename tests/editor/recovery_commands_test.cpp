// The commands on the recovery report: reading it, retrying failed uploads,
// and settling a file with the user's choice; each leaves the server, the
// cache and the registry as the choice says and nothing else.

#include <atomic>
#include <functional>
#include <thread>

#include "editor/recovery_commands.h"
#include "i18n/i18n.h"
#include "recovery_fixture.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/silent_server.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Runs the call on a thread of its own until the server has been called,
// then quits the agent: true when the call has ended soon after, as a quit
// must not wait for the network's timeouts (30 s a request, 120 s an upload).
bool ends_at_quit(FakeApplication& app, SilentServer& server, const std::function<void()>& call) {
    // The silent server may be shared by several calls, so what counts is a rise over this number,
    // not the total.
    const std::size_t before = server.callers();
    std::atomic<bool> done = false;
    std::thread t([&] {
        call();
        done = true;
    });
    // The wait also ends when the call returns by itself; otherwise a call that finishes early
    // would cost the full 20 s.
    const bool called = eventually([&] { return server.callers() > before || done; }, seconds(20));
    app.runtime().stop();
    // The result is taken before the join because the join has no limit of its own. Ten seconds is
    // well below the 30 s of a request, so a call that merely sits out its timeout yields false.
    const bool ended = eventually([&] { return done.load(); }, seconds(10));
    // The join must come before the return, even when the call overran: the thread uses `done` and
    // `call` by reference, and destroying a joinable std::thread terminates the program.
    t.join();
    EXPECT_TRUE(called) << "the server was never asked";
    return ended;
}

class RecoveryCommands : public RecoveryTest {
protected:
    // Time zone and clock are pinned because keep_both puts the local time into the new file's
    // name: 09:05 UTC on 15 December 2026 has to read "15-12-2026 09h05" on any machine.
    RecoveryCommands() : tz_("TZ", "UTC") { clock_.set(sys_days{year(2026) / 12 / 15} + hours(9) + minutes(5)); }
    // The language is global to the process, so a test that switches to French would otherwise
    // pass it on to the next one.
    ~RecoveryCommands() override { i18n::set_current_language("en"); }

    // A file the dead run left with edits: "failed" when its upload is
    // refused at the recovery, "conflict" when another user changed it too.
    editor::SessionPtr left_behind(const std::string& name, const std::string& status) {
        // The order matters: the edit is written while the session is open, the crash then takes
        // the session out of the live ones, and the server's side changes just before the recovery
        // looks at it. The returned session is no longer live and serves for its file_id and
        // local_path. The recovery is limited to this file's record, so earlier leftovers are not
        // settled again.
        auto s = open(name, "v1");
        write_file(s->local_path, "mine");
        crash(s->file_id);
        if (status == "conflict") server_.modify_by_other_user(s->file_id, "theirs");
        if (status == "failed") server_.fail("PUT", "/api/file/" + s->file_id + "/upload", 500, 3);
        recover(s->file_id);
        EXPECT_EQ(status_of(s->file_id), status);
        return s;
    }
    // A file without an entry gives "", which differs from every status a test expects, so the
    // comparison fails cleanly instead of reading an empty optional.
    std::string status_of(const std::string& id) {
        auto e = entry(id);
        return e ? e->status : "";
    }

    ScopedEnv tz_;
};

TEST_F(RecoveryCommands, retry_sends_the_failed_entries_and_leaves_the_others) {
    auto a = left_behind("a.txt", "failed");
    auto b = left_behind("b.txt", "failed");
    auto c = left_behind("c.txt", "conflict");
    EXPECT_EQ(editor::get_recovery_report(app_).size(), 1u) << "each recovery replaces the report";
    // The three outcomes in one report, as one start would have left them.
    app_.state().recovery_report->with([&](auto& r) {
        // Rebuilding works because failed and conflict files keep their registry records, from
        // which the entries are made. The lambda runs inside `with`, so the list is replaced in
        // one step.
        r.clear();
        for (const auto& s : {a, b, c}) {
            auto e = editor::recovery_entry_new(*record(s->file_id), s == c ? "conflict" : "failed");
            r.push_back(e);
        }
    });

    editor::retry_recovery(app_, a->file_id, clock_);
    EXPECT_EQ(status_of(a->file_id), "sent");
    EXPECT_EQ(server_.content(a->file_id), "mine");
    EXPECT_FALSE(record(a->file_id));
    EXPECT_EQ(status_of(b->file_id), "failed") << "not asked for";
    EXPECT_EQ(server_.content(b->file_id), "v1");
    EXPECT_TRUE(log_.contains("[RECOVERY] Manual retry succeeded for " + a->file_id));

    editor::retry_recovery(app_, std::nullopt, clock_);
    EXPECT_EQ(status_of(b->file_id), "sent");
    EXPECT_EQ(status_of(c->file_id), "conflict");
    EXPECT_EQ(server_.content(c->file_id), "theirs") << "a conflict is never retried";
    const auto events = app_.events_named("recovery-report");
    ASSERT_FALSE(events.empty());
    // Settled entries stay in the report: a and b as sent, c as conflict.
    EXPECT_EQ(events.back()["files"].size(), 3u);
}

TEST_F(RecoveryCommands, retry_checks_the_server_first) {
    // `meanwhile` runs between the failed recovery and the retry. `uploaded` is false in all four
    // rows, as the retry reaches its outcome before any upload is sent.
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> meanwhile;
        const char* status;
        bool uploaded;
    };
    for (const Case& c : {
             Case{"the server got the copy meanwhile",
                  [this](const std::string& id) { server_.set_content(id, "mine"); }, "sent", false},
             Case{"another user changed the server",
                  [this](const std::string& id) { server_.modify_by_other_user(id, "x"); }, "conflict", false},
             Case{"the working copy is gone", [this](const std::string& id) { fs::remove(*record(id)->local_path); },
                  "failed", false},
             Case{"the server cannot be asked",
                  [this](const std::string& id) { server_.fail("GET", "/api/file/" + id, 503, 20); }, "failed", false},
         }) {
        SCOPED_TRACE(c.what);
        auto s = left_behind("n.txt", "failed");
        const std::string id = s->file_id;
        c.meanwhile(id);
        // The recovery in left_behind has already tried to upload, so the count is taken after it
        // and just the retry's own requests are compared.
        const std::size_t puts = server_.count("PUT", "/api/file/" + id + "/upload");
        editor::retry_recovery(app_, id, clock_);
        EXPECT_EQ(status_of(id), c.status);
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload") > puts, c.uploaded);
        if (std::string(c.status) == "conflict") {
            EXPECT_EQ(entry(id)->modified_by, "Bob");
            // The server holds v1 as version 1 and Bob's change as version 2, so the local copy
            // would become version 3.
            EXPECT_EQ(entry(id)->next_version, 3u);
            EXPECT_TRUE(entry(id)->modified_at);
        }
        // The next pass opens another n.txt in the same folder, so this one's record and server
        // file go first.
        cache::remove_persisted_session(kHost, id);
        server_.remove_file(id);
    }
    // This covers the first row too: its entry ends as "sent" because the server already had the
    // content, and that is not logged as a successful manual retry.
    EXPECT_FALSE(log_.contains("Manual retry succeeded"));
}

TEST_F(RecoveryCommands, retry_without_a_baseline_uploads_without_a_conflict_check_and_drops_live_files) {
    auto s = left_behind("n.txt", "failed");
    // The baseline is removed from the report entry, not from the registry record. With nothing to
    // compare against, the colleague's "theirs" is overwritten instead of becoming a conflict, and
    // the unreadable versions answer does not stop the upload.
    app_.state().recovery_report->with([](auto& r) { r[0].last_synced_hash.reset(); });
    server_.modify_by_other_user(s->file_id, "theirs");
    server_.set_versions_answer(s->file_id, "not json");
    editor::retry_recovery(app_, std::nullopt, clock_);
    EXPECT_EQ(status_of(s->file_id), "sent");
    EXPECT_EQ(server_.content(s->file_id), "mine");

    // A file that is being edited again belongs to its session.
    auto t = left_behind("m.txt", "failed");
    ASSERT_TRUE(start(t->file_id));
    // The entry is added by hand so that the file has a live session and a failed entry at the
    // same moment. The retry then drops the entry, and the server still holds "v1".
    app_.state().recovery_report->with(
        [&](auto& r) { r.push_back(editor::recovery_entry_new(*record(t->file_id), "failed")); });
    editor::retry_recovery(app_, std::nullopt, clock_);
    EXPECT_FALSE(entry(t->file_id));
    EXPECT_EQ(server_.content(t->file_id), "v1");
}

TEST_F(RecoveryCommands, only_the_exact_choice_words_are_acted_on) {
    auto s = left_behind("n.txt", "conflict");
    const std::string id = s->file_id;
    const auto before = report();
    server_.clear_requests();
    // The words differ from valid ones by case, by a hyphen, by a trailing blank, or are empty or
    // unknown. The match neither trims nor folds case, since a near miss could otherwise delete or
    // overwrite a user's work.
    for (const char* action : {"Keep_remote", "KEEP_REMOTE", "keep-remote", "keep_remote ", "", "Overwrite", "drop"}) {
        SCOPED_TRACE(action);
        auto r = editor::resolve_recovery_conflict(app_, id, action, clock_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, std::string("Unknown choice for a recovered file: ") + action);
    }
    EXPECT_EQ(read_file(s->local_path), "mine");
    EXPECT_TRUE(record(id));
    EXPECT_EQ(report().size(), before.size());
    EXPECT_EQ(status_of(id), "conflict");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(app_.events_named("recovery-report").size() == 1u) << "only the recovery's own";
}

TEST_F(RecoveryCommands, keep_remote_drops_the_local_copy_without_asking_the_server) {
    auto s = left_behind("n.txt", "conflict");
    const std::string id = s->file_id;
    server_.clear_requests();
    ASSERT_TRUE(editor::resolve_recovery_conflict(app_, id, "keep_remote", clock_));
    EXPECT_TRUE(server_.requests().empty());
    // The folder that held the working copy goes as well, not just the file.
    EXPECT_FALSE(fs::exists(s->local_path.parent_path()));
    EXPECT_FALSE(record(id));
    EXPECT_FALSE(entry(id));
    // The event is sent even when the last entry goes; its empty list is what tells a listener
    // that nothing is left to settle.
    EXPECT_EQ(app_.events_named("recovery-report").back()["files"].size(), 0u);
    // The next edit of the file gets the server's version.
    ASSERT_TRUE(start(id));
    EXPECT_EQ(read_file(live(id)->local_path), "theirs");
}

TEST_F(RecoveryCommands, overwrite_and_keep_both_send_the_local_copy) {
    struct Case {
        const char* action;
        const char* language;
        bool versions_readable;
        // The expected names are in sorted order: "n — …" comes before "n.txt" because a blank
        // sorts before a dot. The first name is therefore the file that received the local copy,
        // in the overwrite row too, where it is the sole one.
        std::vector<std::string> names;  // in folder 7 afterwards
        const char* server;              // the conflicting file's content
    };
    for (const Case& c : {
             Case{"overwrite", "en", true, {"n.txt"}, "mine"},
             Case{"keep_both", "en", true, {"n — version 3 from 15-12-2026 09h05.txt", "n.txt"}, "theirs"},
             Case{"keep_both", "fr", false, {"n — ma version du 15-12-2026 09h05.txt", "n.txt"}, "theirs"},
         }) {
        SCOPED_TRACE(std::string(c.action) + " " + c.language);
        i18n::set_current_language(c.language);
        auto s = left_behind("n.txt", "conflict");
        const std::string id = s->file_id;
        // An empty versions list yields no number, so the new name falls back to the wording
        // without one: "ma version du" in place of "version 3 from".
        if (!c.versions_readable) server_.set_versions_answer(id, "[]");
        ASSERT_TRUE(editor::resolve_recovery_conflict(app_, id, c.action, clock_));
        EXPECT_EQ(server_.names_in("7"), c.names);
        EXPECT_EQ(server_.content(id), c.server);
        if (c.names.size() == 2) {
            EXPECT_EQ(server_.content(*server_.find("7", c.names[0])), "mine");
        }
        EXPECT_EQ(status_of(id), "sent");
        // After keep_both the entry carries the new file's name, while its id is still that of the
        // conflicting file.
        EXPECT_EQ(entry(id)->file_name, c.names[0]);
        EXPECT_FALSE(record(id));
        EXPECT_EQ(read_file(s->local_path), "mine") << "the working copy stays";
        // The folder is emptied for the next row, whose names are compared with the folder's whole
        // content.
        for (const auto& name : c.names) server_.remove_file(*server_.find("7", name));
    }
}

TEST_F(RecoveryCommands, refusals_leave_the_report_the_registry_and_the_cache_as_they_were) {
    EXPECT_EQ(editor::resolve_recovery_conflict(app_, "404", "overwrite", clock_).error().text, "Session not found");

    auto s = left_behind("n.txt", "conflict");
    const std::string id = s->file_id;
    // keep_remote needs no request, yet it is refused without a stored account, and before
    // anything is deleted: the working copy is still there afterwards.
    ASSERT_TRUE(secure_storage::save_all_credentials({}));
    EXPECT_EQ(editor::resolve_recovery_conflict(app_, id, "keep_remote", clock_).error().text,
              "Application not paired — start pairing from the agent");
    EXPECT_TRUE(fs::exists(s->local_path));
    store_account();

    // Both choices that send the local copy need it on disk; without it they stop with this
    // message and the entry stays a conflict.
    fs::remove(s->local_path);
    for (const char* action : {"overwrite", "keep_both"}) {
        EXPECT_EQ(editor::resolve_recovery_conflict(app_, id, action, clock_).error().text,
                  "No pending upload for this file");
    }
    // The copy is put back so that the next refusal comes from the server's 500 and not from the
    // absent file.
    write_file(s->local_path, "mine");
    server_.fail("PUT", "/api/file/" + id + "/upload", 500, 3);
    auto failed = editor::resolve_recovery_conflict(app_, id, "overwrite", clock_);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("500"), std::string::npos);
    EXPECT_EQ(status_of(id), "conflict");
    EXPECT_TRUE(record(id));
    // The one event is from the recovery in left_behind; a refused choice announces nothing
    // because the report did not change.
    EXPECT_EQ(app_.events_named("recovery-report").size(), 1u);
}

TEST_F(RecoveryCommands, a_file_edited_again_only_loses_its_entry) {
    auto s = left_behind("n.txt", "conflict");
    const std::string id = s->file_id;
    ASSERT_TRUE(start(id));
    // At this point the record belongs to the new session. keep_remote would normally delete the
    // working copy, which here is the one being edited, so the entry alone may go.
    app_.state().recovery_report->with(
        [&](auto& r) { r.push_back(editor::recovery_entry_new(*record(id), "conflict")); });
    server_.clear_requests();
    ASSERT_TRUE(editor::resolve_recovery_conflict(app_, id, "keep_remote", clock_));
    EXPECT_FALSE(entry(id));
    EXPECT_TRUE(fs::exists(live(id)->local_path));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(app_.events_named("recovery-report").back()["files"].size(), 0u);
}

TEST_F(RecoveryCommands, a_quit_ends_the_transfers_of_the_recovery_and_of_its_commands) {
    auto s = left_behind("a.txt", "failed");
    SilentServer silent;  // on the address of the stored account, which ports do not part
    auto stale = *record(s->file_id);
    // Just this copy of the record is redirected to the silent server; the registry keeps the
    // fixture's address.
    stale.platform_url = silent.base_url();
    auto entry_for = [&](const char* status) {
        auto e = editor::recovery_entry_new(stale, status);
        e.platform_url = silent.base_url();
        return e;
    };
    struct Case {
        const char* what;
        std::function<void(FakeApplication&)> call;
    } cases[] = {
        {"start-up recovery",
         [&](FakeApplication& a) { editor::recover_stale_sessions(a, {stale}, notifier(), clock_); }},
        {"retry",
         [&](FakeApplication& a) {
             // The report belongs to the application passed in, so it has to be filled here and
             // not in the fixture's `app_`.
             a.state().recovery_report->with([&](auto& r) { r = {entry_for("failed")}; });
             editor::retry_recovery(a, s->file_id, clock_);
         }},
        {"overwrite",
         [&](FakeApplication& a) {
             a.state().recovery_report->with([&](auto& r) { r = {entry_for("conflict")}; });
             (void)editor::resolve_recovery_conflict(a, s->file_id, "overwrite", clock_);
         }},
    };
    for (const auto& c : cases) {
        // ends_at_quit stops the application's runtime for good, so each call gets a fresh one.
        FakeApplication quitting;
        EXPECT_TRUE(ends_at_quit(quitting, silent, [&] { c.call(quitting); })) << c.what;
    }
}

}  // namespace
}  // namespace kestro_vadu::testing
