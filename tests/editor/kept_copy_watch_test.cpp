// A session finished while its document stays open in its application
// (Finish, a sign-out): what the application saves afterwards is noticed at
// once and told to the user, whose click opens the file again; that start
// sends the save with the usual check against the server.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "editor/kept_copy_watch.h"
#include "editor/sign_out.h"
#include "i18n/i18n.h"
#include "recovery_fixture.h"
#include "retry_queue/retry_worker.h"
#include "support/eventually.h"
#include "support/fake_shell.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The save watcher's quiet time, and room for the hash and the toast.
constexpr auto kNoticed = 10s;

class KeptCopyWatch : public RecoveryTest {
protected:
    KeptCopyWatch() {
        app_.set_shell(&shell_);
        hooks_.open_again = [this](agent::Application&, const std::string& id, const std::string& folder,
                                   const std::string& platform_url) {
            std::lock_guard lk(open_mu_);
            opened_again_.push_back(id + " " + folder + " " + platform_url);
        };
    }
    ~KeptCopyWatch() override {
        // The watches and their toasts end before the shell they show on.
        app_.runtime().stop();
        app_.set_shell(nullptr);
        i18n::set_current_language("en");
    }

    // A live session of a new file whose document an office suite keeps
    // open (its owner file beside it).
    editor::SessionPtr open_in_office(const std::string& name) {
        auto s = open(name, "v1");
        if (s) write_file(s->local_path.parent_path() / (".~lock." + name + "#"), "alice,host,home,27.12.2026;");
        return s;
    }
    std::vector<std::string> opened_again() {
        std::lock_guard lk(open_mu_);
        return opened_again_;
    }
    void retry_pass(const editor::ActiveSession& s) {
        retry_queue::RetryWorkerState state;
        retry_queue::run_retry_pass(app_, s.retry_queue, s.api, state, clock_);
    }

    FakeShell shell_;
    std::mutex open_mu_;
    std::vector<std::string> opened_again_;
};

TEST_F(KeptCopyWatch, a_save_after_a_finish_is_told_at_once_and_reaches_the_server_once_the_file_opens_again) {
    i18n::set_current_language("fr");
    auto s = open_in_office("notes.txt");
    ASSERT_TRUE(s);
    const std::string id = s->file_id;
    editor::stop_vadu_session(app_, id, url(), hooks_);
    ASSERT_FALSE(live(id));
    ASSERT_FALSE(server_.is_locked(id));

    write_file(s->local_path, "v2 saved after the finish");
    ASSERT_TRUE(shell_.wait_notifications(1, kNoticed));
    const auto toast = shell_.notifications()[0];
    EXPECT_EQ(toast.title, "« notes.txt » a été enregistré après la fin de sa session");
    EXPECT_EQ(toast.action_label, "Rouvrir");
    EXPECT_EQ(server_.content(id), "v1") << "nothing is sent behind the user's back";

    shell_.click_notification(0);
    EXPECT_EQ(app_.panel_shown(), 1);
    ASSERT_TRUE(eventually([&] { return !opened_again().empty(); }, 5s));
    EXPECT_EQ(opened_again(), std::vector<std::string>{id + " 7 " + url()});

    // The start that the click asks for (the panel's card): the save is kept,
    // sent with the check against the server, and the toast goes.
    ASSERT_TRUE(start(id));
    EXPECT_EQ(read_file(s->local_path), "v2 saved after the finish");
    EXPECT_TRUE(shell_.notifications_on_screen().empty());
    retry_pass(*live(id));
    EXPECT_EQ(server_.content(id), "v2 saved after the finish");
    EXPECT_TRUE(server_.is_locked(id)) << "the document is edited again";
}

// What an application writes without changing the text (a save of nothing
// new, a rewrite of the same bytes) is no news; the watch still tells the
// next real save.
TEST_F(KeptCopyWatch, a_rewrite_of_what_the_server_has_is_not_told) {
    auto s = open_in_office("notes.txt");
    ASSERT_TRUE(s);
    editor::stop_vadu_session(app_, s->file_id, url(), hooks_);
    write_file(s->local_path, "v1");
    EXPECT_FALSE(shell_.wait_notifications(1, 4s));
    write_file(s->local_path, "v2");
    ASSERT_TRUE(shell_.wait_notifications(1, kNoticed));
    EXPECT_EQ(shell_.notifications().size(), 1u);
}

// Two agents in one process (two applications of a test) keep watches of
// their own: one that watches the same file neither replaces nor ends the
// other's, and each tells its own user.
TEST_F(KeptCopyWatch, two_applications_watching_the_same_file_leave_each_others_watch_alone) {
    auto s = open_in_office("notes.txt");
    ASSERT_TRUE(s);
    const std::string id = s->file_id;
    editor::stop_vadu_session(app_, id, url(), hooks_);

    TempDir elsewhere;
    FakeShell other_shell;
    FakeApplication other;
    other.set_shell(&other_shell);
    editor::KeptCopy copy = editor::kept_copy_of(*s);
    copy.local_path = elsewhere.path() / "notes.txt";
    write_file(copy.local_path, "v1");
    editor::watch_kept_copy(other, copy, {});
    write_file(copy.local_path, "v2 saved in the other application");
    ASSERT_TRUE(other_shell.wait_notifications(1, kNoticed));
    ASSERT_TRUE(editor::end_kept_copy_watch(other, kHost, id));

    write_file(s->local_path, "v2 saved after the finish");
    ASSERT_TRUE(shell_.wait_notifications(1, kNoticed)) << "this application's watch goes on";
    EXPECT_EQ(other_shell.notifications().size(), 1u);
    EXPECT_TRUE(editor::end_kept_copy_watch(app_, kHost, id));
    other.runtime().stop();
    other.set_shell(nullptr);
}

// The click's start may fail (the server is down): the copy stays watched.
TEST_F(KeptCopyWatch, an_opening_that_fails_leaves_the_copy_watched) {
    auto s = open_in_office("notes.txt");
    ASSERT_TRUE(s);
    const std::string id = s->file_id;
    editor::stop_vadu_session(app_, id, url(), hooks_);
    server_.fail("GET", "/api/file/" + id, 503, 10);
    ASSERT_FALSE(start(id));
    server_.clear_faults();
    write_file(s->local_path, "v2 saved after the failed opening");
    EXPECT_TRUE(shell_.wait_notifications(1, kNoticed));
}

// A sign-out ends the account's sessions as Finish does: their cards go
// from the page, and an open document's later save is told.
TEST_F(KeptCopyWatch, a_sign_out_removes_the_cards_and_watches_the_copy_of_an_open_document) {
    auto open_doc = open_in_office("report.txt");
    auto closed = open("notes.txt", "n1");
    ASSERT_TRUE(open_doc && closed);
    ASSERT_TRUE(editor::sign_out(app_, url(), clock_, hooks_));
    std::vector<std::string> ended;
    for (const auto& e : app_.events_named("session-ended")) {
        EXPECT_EQ(e["reason"], "signed-out");
        EXPECT_EQ(e["platformHost"], kHost);
        ended.push_back(e["fileId"]);
    }
    std::sort(ended.begin(), ended.end());
    std::vector<std::string> both{open_doc->file_id, closed->file_id};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(ended, both);

    write_file(open_doc->local_path, "saved after the sign-out");
    ASSERT_TRUE(shell_.wait_notifications(1, kNoticed));
    EXPECT_EQ(shell_.notifications()[0].title, "\"report.txt\" was saved after its session was finished");
    EXPECT_TRUE(record(open_doc->file_id)) << "kept for the next start";
}

// The agent stopped after the finish while the application kept the
// document, and still holds it at the next start: the start does not take
// the finished document up again (no server lock, no card), sends the save
// made after the finish as its report says, keeps the entry, and watches the
// copy again, so that a later save is told as it was before the stop.
TEST_F(KeptCopyWatch, a_start_with_a_finished_document_still_open_watches_its_copy_instead_of_taking_it_up) {
    auto s = open_in_office("notes.txt");
    ASSERT_TRUE(s);
    const std::string id = s->file_id;
    editor::stop_vadu_session(app_, id, url(), hooks_);
    ASSERT_FALSE(server_.is_locked(id));
    // The agent stops, and its watch with it.
    ASSERT_TRUE(editor::end_kept_copy_watch(app_, kHost, id));
    write_file(s->local_path, "saved after the finish, while the agent was away");

    still_open_ = true;
    recover();
    EXPECT_FALSE(live(id)) << "not taken up again";
    EXPECT_FALSE(server_.is_locked(id));
    EXPECT_TRUE(app_.events_named("session-resumed").empty());
    ASSERT_TRUE(entry(id));
    EXPECT_EQ(entry(id)->status, "sent");
    EXPECT_TRUE(entry(id)->saved_after_finish);
    EXPECT_EQ(server_.content(id), "saved after the finish, while the agent was away");
    ASSERT_TRUE(record(id)) << "kept for the watch and the next start";
    EXPECT_TRUE(record(id)->finished_while_open);
    EXPECT_FALSE(record(id)->locked);
    EXPECT_EQ(record(id)->last_synced_hash, server_.md5_of(id)) << "what the start sent is no later save";

    write_file(s->local_path, "saved after the start");
    ASSERT_TRUE(shell_.wait_notifications(1, kNoticed));
    EXPECT_EQ(shell_.notifications()[0].title, "\"notes.txt\" was saved after its session was finished");
    EXPECT_EQ(server_.content(id), "saved after the finish, while the agent was away") << "nothing sent unasked";
    shell_.click_notification(0);
    ASSERT_TRUE(eventually([&] { return !opened_again().empty(); }, 5s));
    EXPECT_EQ(opened_again(), std::vector<std::string>{id + " 7 " + url()});
}

// The next start's report of such a save names what happened, not a stop of
// the computer; a conflict's toast says so too.
TEST_F(KeptCopyWatch, the_next_starts_report_says_the_file_was_saved_after_its_session) {
    auto sent = open_in_office("sent.txt");
    auto both = open_in_office("both.txt");
    ASSERT_TRUE(sent && both);
    for (const auto& s : {sent, both}) editor::stop_vadu_session(app_, s->file_id, url(), hooks_);
    for (const auto& s : {sent, both}) {
        fs::remove(s->local_path.parent_path() / (".~lock." + s->file_name + "#"));
        write_file(s->local_path, "saved after the finish");
    }
    server_.modify_by_other_user(both->file_id, "theirs", "Carla");

    recover();
    const auto events = app_.events_named("recovery-report");
    ASSERT_EQ(events.size(), 1u);
    const auto& files = events[0]["files"];
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_EQ(f["savedAfterFinish"], true) << f.dump();
    EXPECT_EQ(server_.content(sent->file_id), "saved after the finish");
    ASSERT_EQ(toasts().size(), 1u);
    EXPECT_NE(toasts()[0].second.find("was saved after its editing session was finished"), std::string::npos)
        << toasts()[0].second;
}

}  // namespace
}  // namespace kestro_vadu::testing
