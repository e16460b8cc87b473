// One edit from the front end's start to the unlock, with the real agent and
// a small editor of ours registered as the default application for text
// files: download, launch, the wait for the editor's lock, the server lock,
// saves in place and by rename each reaching the server, the editor's exit
// noticed, the final sync and the unlock; and what overlaps an edit: a
// start's recovery beside the file opened again, a keep-both whose copy the
// user opened meanwhile, a lock the platform refuses; and saves the file's
// times do not show.

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "road_fixture.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly

TEST(EditingRoad, an_edit_in_our_test_editor_goes_from_the_start_to_the_unlock) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    Child agent = road.start_agent(id);
    auto& desk = road.desk();

    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const std::string log = desk.log_text();
    EXPECT_NE(log.find(R"("appName":"Kestro Test Editor")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("locked":true)"), std::string::npos) << log;
    EXPECT_NE(log.find("[SESSION] Native app lock check for notes.txt: locked=true"), std::string::npos);
    EXPECT_TRUE(server.is_locked(id));

    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    EXPECT_EQ(read_file(local), "first line\n");
    // The editor is our child's exec, found by its window.
    const pid_t editor_pid = editor.pid();
    EXPECT_TRUE(desk.wait_for_window(editor_pid, "notes.txt - Test Editor", 20s));
    EXPECT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    ASSERT_TRUE(editor.send("in-place second version, saved in place"));
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 20s)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("road event file-synced", 10s));

    ASSERT_TRUE(editor.send("by-rename third version, written beside and renamed over"));
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 20s)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("road event file-synced", 10s, 2));
    EXPECT_TRUE(server.is_locked(id)) << "a save by rename is no close";
    EXPECT_EQ(desk.log_count("road event session-ended"), 0u);

    ASSERT_TRUE(editor.send("quit"));
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(desk.log_text().find(R"("reason":"file-closed")") != std::string::npos);
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(server.content(id), "third version, written beside and renamed over");
    EXPECT_TRUE(fs::exists(local)) << "the cache stays for the next edit";
    EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u);
    EXPECT_TRUE(agent.running());
}

// An editor that keeps the previous version moves the file aside and writes
// the new one only later; the name can stay empty for longer than the save
// watcher waits for saves to settle. The empty name is neither a save nor a
// close: the save is the new file, and it reaches the server as every later
// save does, with nothing failed, queued for a retry or taken for a change
// made by someone else on the server.
TEST(EditingRoad, a_save_that_leaves_the_name_empty_for_a_while_reaches_the_server_like_any_other) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    Child agent = road.start_agent(id);
    auto& desk = road.desk();
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    EXPECT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    // Longer than the 2 s the watcher lets saves settle, so that it wakes
    // while the name is empty.
    const std::string gap = "3000";
    const std::vector<std::string> saves = {
        "backup " + gap + " second version, after a backup",
        "in-place third version, saved in place",
        "backup " + gap + " fourth version, after another backup",
        "by-rename fifth version, written beside and renamed over",
    };
    std::size_t synced = 0;
    for (const auto& save : saves) {
        SCOPED_TRACE(save);
        ASSERT_TRUE(editor.send(save)) << editor.status_text();
        EXPECT_TRUE(road.wait_server_equals_local(id, local, 30s)) << desk.log_text();
        EXPECT_TRUE(desk.wait_for_log("road event file-synced", 20s, ++synced)) << desk.log_text();
    }
    EXPECT_EQ(server.content(id), "fifth version, written beside and renamed over");
    const std::string log = desk.log_text();
    EXPECT_EQ(desk.log_count("road event file-conflict"), 0u) << log;
    EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u) << log;
    EXPECT_EQ(log.find("Upload failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("[RETRY] Queuing failed upload"), std::string::npos) << log;
    EXPECT_TRUE(server.is_locked(id)) << "an empty name for a while is no close";
    EXPECT_TRUE(agent.running());
    // Nor does it blind the close detection: the editor's exit still ends
    // the session and unlocks.
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(desk.wait_for_log("road event session-ended", 40s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(desk.log_text().find("[CLOSE] File no longer exists"), std::string::npos);
}

// A save that leaves the name empty for longer than the close detection
// waits for a copy (a backup of a large file on a slow disk): the copy is
// taken for gone and the session ends, its lock released; the folder and the
// entry stay, so the file the editor writes at last is sent by the next
// start instead of lying under a session that could never end.
TEST(EditingRoad, a_copy_away_for_longer_than_the_close_detection_waits_ends_the_session_and_keeps_its_save) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    auto& desk = road.desk();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    {
        Child agent = road.start_agent(id);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
        ForeignProcess process(editor.pid());
        ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

        // The command answers once the new file is written, 25 s on.
        (void)editor.send("backup 25000 saved after a long backup");
        ASSERT_TRUE(desk.wait_for_log("road event session-ended", 40s)) << desk.log_text();
        EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
        EXPECT_NE(read_file(desk.data_folder() / "active_sessions.json").find("127.0.0.1|" + id), std::string::npos);
        EXPECT_TRUE(
            RoadDesktop::wait_until([&] { return editor.status_text().find("done 1") != std::string::npos; }, 30s));
        EXPECT_EQ(read_file(local), "saved after a long backup");
        ASSERT_TRUE(editor.send("quit"));
        EXPECT_TRUE(process.wait_gone(10s));
    }
    Child next = road.start_agent("0");
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == "saved after a long backup"; }, kStart))
        << desk.log_text();
    EXPECT_FALSE(server.is_locked(id));
}

// The user takes the server's version of a conflict while the editor still
// shows their own text; when the editor saves that text again, the save is a
// conflict again instead of an upload over the colleague's version.
TEST(EditingRoad, after_taking_the_server_version_a_save_of_the_old_text_is_a_conflict_again) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    // The choice the conflict window offers, taken at the first conflict.
    const std::string keep_remote = R"JS(
  let conflicts = 0;
  await k.listen('file-conflict', () => {
    if (++conflicts !== 1) return;
    k.invoke('resolve_conflict_keep_remote', { fileId: ')JS" +
                                    id + "', platformUrl: '" + server.base_url() + R"JS(' })
      .then(() => say('kept remote'), (e) => say('keep remote failed ' + e));
  });
)JS";
    Child agent = road.start_agent(id, {}, keep_remote);
    auto& desk = road.desk();
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    server.modify_by_other_user(id, "their version\n", "Marie Dupont");
    ASSERT_TRUE(editor.send("by-rename my version"));
    ASSERT_TRUE(desk.wait_for_log("road kept remote", 60s)) << desk.log_text();
    EXPECT_EQ(read_file(local), "their version\n");

    ASSERT_TRUE(editor.send("by-rename my version, saved anyway"));
    ASSERT_TRUE(desk.wait_for_log("road event file-conflict", 30s, 2)) << desk.log_text();
    EXPECT_EQ(server.content(id), "their version\n") << "the colleague's version stays";
    EXPECT_TRUE(server.is_locked(id));
    EXPECT_TRUE(agent.running());
}

// An editor that marks its document with an owner file, as office suites
// do, and goes on running after the user closed the document: the owner
// file and the window title going end the session while the editor runs.
TEST(EditingRoad, closing_the_document_in_an_editor_that_runs_on_ends_the_session) {
    RoadDesktop road;
    auto& server = road.server();
    // Named as its remaining window is titled, which must not pass for the
    // document's.
    const std::string id = notes_in_test_editor(road, "Test Editor", " --owner-file");
    Child agent = road.start_agent(id);
    auto& desk = road.desk();
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();

    const fs::path local = road.cache_path(id, "notes.txt");
    const fs::path owner_file = local.parent_path() / ".~lock.notes.txt#";
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess process(editor.pid());
    EXPECT_TRUE(fs::exists(owner_file));
    EXPECT_TRUE(desk.wait_for_window(editor.pid(), "notes.txt - Test Editor", 20s));
    EXPECT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();
    ASSERT_TRUE(editor.send("in-place saved before the close"));
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 20s)) << desk.log_text();

    ASSERT_TRUE(editor.send("close"));
    EXPECT_FALSE(fs::exists(owner_file));
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 30s)) << desk.log_text();
    EXPECT_NE(desk.log_text().find(R"("reason":"file-closed")"), std::string::npos);
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(server.content(id), "saved before the close");
    EXPECT_FALSE(process.gone()) << "the editor still runs";
    EXPECT_TRUE(desk.wait_for_window(editor.pid(), "Test Editor", 5s));
    EXPECT_TRUE(agent.running());
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(process.wait_gone(10s));
}

// The editor keeps no descriptor and names the file in no window title, so
// only its process running tells the document is open. Another program
// marks the copy with an owner file for a few seconds (a look at it, a sync
// tool): the owner file going says nothing of the editor's document, the
// session stays and the next save reaches the server.
TEST(EditingRoad, an_owner_file_that_comes_and_goes_beside_the_document_ends_no_session) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor", " --no-hold");
    Child agent = road.start_agent(id);
    auto& desk = road.desk();
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess process(editor.pid());
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] Waiting 3s before starting close detection for " + id, 30s));
    std::this_thread::sleep_for(5s);  // into the watch

    const fs::path owner_file = local.parent_path() / ".~lock.notes.txt#";
    std::ofstream(owner_file) << owner_file_text();
    std::this_thread::sleep_for(6s);
    fs::remove(owner_file);
    // Longer than any grace period the detector could give it.
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(desk.log_count("road event session-ended"), 0u) << desk.log_text();

    ASSERT_TRUE(editor.send("in-place saved after the owner file went"));
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 30s)) << desk.log_text();
    EXPECT_EQ(server.content(id), "saved after the owner file went");
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(process.wait_gone(10s));
    EXPECT_TRUE(desk.wait_for_log("road event session-ended", 40s)) << desk.log_text();
    EXPECT_TRUE(agent.running());
}

// The user presses Finish while the editor still has the document open, and
// the editor is at that moment saving with a backup: the copy renamed away,
// the new one written a few seconds later. The finish waits for the copy,
// sends it, unlocks, and leaves the folder and its entry for what the editor
// saves after; the next start sends that.
TEST(EditingRoad, a_finish_while_the_editor_saves_with_a_backup_and_keeps_the_file_open_loses_no_save) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    // The card's Finish, pressed 3 s after the first save reached the server: the
    // editor is then inside its backup save, which takes 5 s.
    Child agent = road.start_agent(id, {}, finish_after_save(road, id, 1, 3000));
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess editor_guard(editor.pid());

    ASSERT_TRUE(editor.send("in-place second version"));
    ASSERT_TRUE(desk.wait_for_log("road event file-synced", 20s)) << desk.log_text();
    ASSERT_TRUE(editor.send("backup-save 5000 third version, saved with a backup"));
    ASSERT_TRUE(desk.wait_for_log("road finished", 30s)) << desk.log_text();
    EXPECT_TRUE(desk.log_text().find("is missing from its folder — waiting for it to come back") != std::string::npos)
        << "the finish came during the backup save";
    EXPECT_EQ(server.content(id), "third version, saved with a backup");
    EXPECT_FALSE(server.is_locked(id));
    EXPECT_TRUE(fs::exists(local)) << "the folder stays under the open document";
    EXPECT_NE(read_file(desk.data_folder() / "active_sessions.json").find("127.0.0.1|" + id), std::string::npos);

    // Saved after the finish, then closed; the next start sends it.
    ASSERT_TRUE(editor.send("in-place fourth version, after the finish"));
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(editor_guard.wait_gone(10s));
    agent.stop();
    Child next = road.start_agent("0");
    EXPECT_TRUE(
        RoadDesktop::wait_until([&] { return server.content(id) == "fourth version, after the finish"; }, kStart))
        << desk.log_text();
    EXPECT_FALSE(server.is_locked(id));
}

// Saves whose file times do not show them: a rewrite of the same length
// that puts the modification time back right after a save (as editors that
// keep times do), and stores through a shared mapping, which raise no change
// notice and, once their page was written, move no time. Each reaches the
// server, the last by the Finish, which leaves nothing unsent.
TEST(EditingRoad, saves_the_file_times_do_not_show_reach_the_server_and_the_finish_leaves_nothing_unsent) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    // The card's Finish, pressed 3 s after the third save reached the server.
    Child agent = road.start_agent(id, {}, finish_after_save(road, id, 3, 3000));
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess editor_guard(editor.pid());
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    ASSERT_TRUE(editor.send("in-place second version of the notes"));
    ASSERT_TRUE(desk.wait_for_log("road event file-synced", 20s)) << desk.log_text();
    ASSERT_TRUE(editor.send("keep-times second version OF the notes"));
    EXPECT_TRUE(desk.wait_for_log("road event file-synced", 20s, 2)) << desk.log_text();
    EXPECT_EQ(server.content(id), "second version OF the notes");

    // Written, then stored into through a mapping before the save is read:
    // the page counts as written from then on.
    ASSERT_TRUE(editor.send("in-place third version of the notes"));
    ASSERT_TRUE(editor.send("mapped 0 T"));
    ASSERT_TRUE(desk.wait_for_log("road event file-synced", 20s, 3)) << desk.log_text();
    EXPECT_EQ(server.content(id), "Third version of the notes");
    ASSERT_TRUE(editor.send("mapped 1 H"));
    EXPECT_EQ(read_file(local), "THird version of the notes");

    ASSERT_TRUE(desk.wait_for_log("road finished", 30s)) << desk.log_text();
    EXPECT_EQ(server.content(id), "THird version of the notes") << desk.log_text();
    EXPECT_FALSE(server.is_locked(id));
    const std::string log = desk.log_text();
    EXPECT_EQ(log.find("queued for retry"), std::string::npos) << log;
    EXPECT_EQ(log.find("upload still pending"), std::string::npos) << log;
    EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u) << log;
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(editor_guard.wait_gone(10s));
    EXPECT_TRUE(agent.running());
}

// The agent quits (SIGTERM) or dies (SIGKILL) while the document stays open
// in the editor: the next start takes the session up again, so the saves
// made after it still reach the server and the editor's exit unlocks.
TEST(EditingRoad, a_restart_with_the_document_still_open_goes_on_with_its_session) {
    RoadDesktop road;
    auto& server = road.server();
    road.store_account();
    road.register_default("kv-test-editor.desktop", "Kestro Test Editor", std::string(KV_TEST_EDITOR) + " %f",
                          "text/plain");
    auto& desk = road.desk();
    std::size_t trial = 0;
    for (const int signal : {SIGTERM, SIGKILL}) {
        ++trial;
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        const std::string name = "open-" + std::to_string(trial) + ".txt";
        const std::string id = server.add_file(name, "7", "first line\n");
        const fs::path local = road.cache_path(id, name);
        EditorControl editor(road.control_dir(), name);
        {
            Child agent = road.start_agent(id);
            ASSERT_TRUE(desk.wait_for_log("road started ", kStart, trial)) << desk.log_text();
            ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
            ASSERT_TRUE(server.is_locked(id));
            ::kill(agent.pid(), signal);
            ASSERT_TRUE(agent.wait_exit(30s));
        }
        ForeignProcess editor_guard(editor.pid());
        ASSERT_FALSE(editor_guard.gone());

        Child again = road.start_agent_resuming();
        ASSERT_TRUE(road.wait_taken_up_again(id, kStart)) << desk.log_text();
        ASSERT_TRUE(desk.wait_for_log("road resumed ", 30s, trial)) << desk.log_text();
        // The card's details: in the start's answer and in the resumed list.
        EXPECT_EQ(desk.log_count(R"("fileId":")" + id + R"(","fileName":")" + name + R"(","folderId":"7")"), 2u);
        EXPECT_TRUE(server.is_locked(id));
        EXPECT_EQ(desk.log_count("[RECOVERY] Unlocking stale file " + id), 0u);

        ASSERT_TRUE(editor.send("in-place saved after the restart"));
        EXPECT_TRUE(road.wait_server_equals_local(id, local, 30s)) << desk.log_text();
        EXPECT_EQ(server.content(id), "saved after the restart");
        EXPECT_TRUE(server.is_locked(id));

        ASSERT_TRUE(editor.send("quit"));
        ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s, trial)) << desk.log_text();
        EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
        again.stop();
    }
}

// The user pressed Finish while the editor kept the document open, then the
// agent stopped and started again with the editor still holding it: the
// start sends what the editor saved meanwhile but does not take the finished
// document up again (the server is not locked again), and a later save in
// the editor is told as after the finish, and not sent unasked.
TEST(EditingRoad, a_restart_after_a_finish_with_the_document_still_open_locks_nothing_and_tells_a_later_save) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    FakeNotifications notifications(desk.bus_address());
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    EditorControl editor(road.control_dir(), "notes.txt");
    {
        Child agent = road.start_agent(id, {}, finish_after_save(road, id, 1, 0));
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
        ASSERT_TRUE(editor.send("in-place second version"));
        ASSERT_TRUE(desk.wait_for_log("road finished", 30s)) << desk.log_text();
        ASSERT_FALSE(server.is_locked(id));
        agent.stop();
    }
    ForeignProcess editor_guard(editor.pid());
    ASSERT_FALSE(editor_guard.gone());
    ASSERT_TRUE(editor.send("in-place third version, saved while the agent was away"));

    Child again = road.start_agent_resuming();
    ASSERT_TRUE(desk.wait_for_log("[RECOVERY] " + id + " was finished while still open in its application", kStart))
        << desk.log_text();
    EXPECT_EQ(server.content(id), "third version, saved while the agent was away");
    EXPECT_FALSE(server.is_locked(id)) << "not locked again";
    EXPECT_EQ(desk.log_count("session taken up again"), 0u);

    ASSERT_TRUE(editor.send("in-place fourth version, after the restart"));
    const auto toast = notifications.wait_for_notification(30s);
    ASSERT_TRUE(toast) << desk.log_text();
    EXPECT_EQ(toast->summary, "\"notes.txt\" was saved after its session was finished");
    EXPECT_EQ(server.content(id), "third version, saved while the agent was away");
    EXPECT_FALSE(server.is_locked(id));
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(editor_guard.wait_gone(10s));
    EXPECT_TRUE(again.running());
}

// The agent died while the document was open, and the user closed the
// document before the agent started again; another document whose name
// holds this one's ("old_notes.txt") is open in a window. The next start
// takes no such window for the document: the session ends as any
// interrupted one, its lock released, instead of one taken up again that
// would never end while that window lives.
TEST(EditingRoad, a_restart_after_the_document_was_closed_takes_no_other_window_for_it) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    auto& desk = road.desk();
    EditorControl editor(road.control_dir(), "notes.txt");
    {
        Child agent = road.start_agent(id);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
        ASSERT_TRUE(server.is_locked(id));
        ::kill(agent.pid(), SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
    }
    ForeignProcess closed(editor.pid());
    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(closed.wait_gone(10s));

    const fs::path other = road.home() / "old_notes.txt";
    write_file(other, "an older text\n");
    Child other_editor =
        spawn({KV_TEST_EDITOR, other.string()}, desk.agent_env({"KV_TEST_EDITOR_DIR=" + road.control_dir().string()}),
              desk.root() / "other-editor.log");
    EditorControl other_control(road.control_dir(), "old_notes.txt");
    ASSERT_TRUE(other_control.ready(20s)) << other_control.status_text();
    ASSERT_TRUE(desk.wait_for_window(other_control.pid(), "old_notes.txt - Test Editor", 20s));

    Child again = road.start_agent_resuming();
    ASSERT_TRUE(desk.wait_for_log("[RECOVERY] Unlocking stale file " + id, kStart)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(desk.log_count("is still open in its application — session taken up again"), 0u);
    EXPECT_TRUE(again.running());
    EXPECT_TRUE(other_control.send("quit"));
}

// The server revokes the account's tokens while the document is open: the
// next save fails, the user pairs again as the panel asks, and the sessions
// already open use the new tokens at once: a later save reaches the server
// without a restart.
TEST(EditingRoad, pairing_again_after_the_tokens_are_revoked_heals_the_open_session) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    FakeServer relay("127.0.0.1");
    relay.on("POST", "/check", relay_payload(server.base_url(), "authz-again"));
    // The user pairs again once told a save did not reach the server.
    const std::string pair_again = R"JS(
  let failed = 0;
  await k.listen('file-sync-failed', () => {
    if (++failed !== 1) return;
    k.invoke('pair_with_code', { code: 'AB12CD34' })
      .then(() => say('paired again'), (e) => say('pairing failed ' + e));
  });
)JS";
    Child agent =
        road.start_agent(id,
                         {R"(KESTRO_VADU_AGENT_CONFIG_JSON={"pairing_relays":[")" + relay.base_url() +
                          R"("],"update_manifest_base":"http://127.0.0.1:9","support_server":"http://127.0.0.1:9",)"
                          R"("bridge_ports":[0]})"},
                         pair_again);
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ASSERT_TRUE(server.is_locked(id));

    server.expire_access_token();
    server.refuse_refresh(true);
    server.accept_authorization("authz-again");
    ASSERT_TRUE(editor.send("in-place saved while the tokens are revoked"));
    ASSERT_TRUE(desk.wait_for_log("road event file-sync-failed", 60s)) << desk.log_text();
    ASSERT_TRUE(desk.wait_for_log("road paired again", 30s)) << desk.log_text();
    EXPECT_NE(server.content(id), "saved while the tokens are revoked");

    ASSERT_TRUE(editor.send("in-place saved after pairing again"));
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == "saved after pairing again"; }, 30s))
        << desk.log_text();
    EXPECT_TRUE(server.is_locked(id));
    EXPECT_TRUE(agent.running());

    ASSERT_TRUE(editor.send("quit"));
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(server.content(id), "saved after pairing again");
}

// Holds a request of the fake server back until the test lets it go (or a
// bound passes), and lets it go when the test leaves early.
class HeldAnswer {
public:
    std::function<void()> hold() {
        return [go = go_] { (void)eventually([&] { return go->load(); }, std::chrono::seconds(90)); };
    }
    void release() { go_->store(true); }
    ~HeldAnswer() { release(); }

private:
    std::shared_ptr<std::atomic<bool>> go_ = std::make_shared<std::atomic<bool>>(false);
};

nlohmann::json registry_entry(RoadDesktop& road, const std::string& id) {
    const auto j = nlohmann::json::parse(read_file(road.desk().data_folder() / "active_sessions.json"), nullptr, false);
    const std::string key = "127.0.0.1|" + id;
    if (!j.is_object() || !j.contains(key)) return nullptr;
    return j[key];
}

// The agent dies with the document open, its lock runs out on the server and
// a colleague takes it: the next start takes the session up again without
// taking the colleague's lock for its own, and neither the editor's exit nor
// a later start releases it.
TEST(EditingRoad, a_restart_after_a_colleague_took_the_lock_leaves_that_lock_alone) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    EditorControl editor(road.control_dir(), "notes.txt");
    {
        Child agent = road.start_agent(id);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
        ASSERT_TRUE(server.is_locked(id));
        ::kill(agent.pid(), SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
    }
    ForeignProcess editor_guard(editor.pid());
    server.set_lock(id, {{"locked", true}, {"by", "carol"}});
    const auto releases = [&] { return server.count_prefix("DELETE", "/api/lock/" + id); };

    Child again = road.start_agent_resuming();
    ASSERT_TRUE(road.wait_taken_up_again(id, kStart)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("[RECOVERY] " + id + " is locked on the server by somebody else", 10s));
    const nlohmann::json entry = registry_entry(road, id);
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["locked"], false) << "a later start has no lock to release";
    ASSERT_TRUE(editor.send("quit"));
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_EQ(releases(), 0u) << desk.log_text();
    EXPECT_TRUE(server.is_locked(id)) << "the colleague's lock stays";
    EXPECT_TRUE(again.running());
}

// The agent died with a save of the document unsent, and the user closed the
// editor. At the next start the user opens the file again while the start's
// recovery is still sending that save: the recovery sends it, and leaves the
// new session's server lock and registry entry alone; that session goes on
// to its own unlock.
TEST(EditingRoad, a_recovery_beside_the_file_opened_again_keeps_that_sessions_lock_and_entry) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    const fs::path local = road.cache_path(id, "notes.txt");
    {
        Child agent = road.start_agent(id);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        EditorControl editor(road.control_dir(), "notes.txt");
        ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
        ForeignProcess editor_guard(editor.pid());
        ::kill(agent.pid(), SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        ASSERT_TRUE(editor.send("in-place saved while the agent was gone"));
        ASSERT_TRUE(editor.send("quit"));
        ASSERT_TRUE(editor_guard.wait_gone(10s));
    }
    ASSERT_TRUE(server.is_locked(id));
    fs::remove(road.control_dir() / "notes.txt.log");

    // The recovery's upload is answered only once the file is open again.
    HeldAnswer upload;
    server.before_answer("PUT", "/api/file/" + id + "/upload", upload.hold());
    Child again = road.start_agent(id);
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart, 2)) << desk.log_text();
    upload.release();
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess editor_guard(editor.pid());
    ASSERT_TRUE(desk.wait_for_log("[RECOVERY] Successfully re-uploaded stale file " + id, 60s)) << desk.log_text();
    // The recovery's last step for the record: the lock kept, or released.
    ASSERT_TRUE(RoadDesktop::wait_until(
        [&] {
            return desk.log_count("[RECOVERY] " + id + " has a live session") +
                       desk.log_count("[RECOVERY] Unlocking stale file " + id) >
                   0;
        },
        30s))
        << desk.log_text();
    EXPECT_EQ(server.content(id), "saved while the agent was gone");
    EXPECT_TRUE(server.is_locked(id)) << "the lock is the session's opened again";
    EXPECT_FALSE(registry_entry(road, id).is_null()) << "the session's entry stays";

    ASSERT_TRUE(editor.send("in-place saved after the recovery"));
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 30s)) << desk.log_text();
    EXPECT_TRUE(server.is_locked(id));
    ASSERT_TRUE(editor.send("quit"));
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(server.content(id), "saved after the recovery");
}

// The user keeps both versions of a conflict and opens the copy from the web
// before the agent has taken it up itself: the copy is launched once, and
// its session keeps its lock and registry entry when the keep-both comes to
// take it up.
TEST(EditingRoad, a_copy_opened_while_keep_both_takes_it_up_is_launched_once_and_keeps_its_session) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    const std::string copy_id = std::to_string(std::stoull(id) + 1);  // the id the server gives next
    const std::string url = server.base_url();
    const std::string keep_both_and_open_the_copy = R"JS(
  let conflicts = 0;
  await k.listen('file-conflict', () => {
    if (++conflicts !== 1) return;
    k.invoke('resolve_conflict_keep_both', { fileId: ')JS" +
                                                    id + "', platformUrl: '" + url + R"JS(' })
      .then(() => say('kept both'), (e) => say('keep both failed ' + e));
    (async () => {
      for (let i = 0; i < 1200; i++) {
        try {
          await k.invoke('start_vadu_session', { fileId: ')JS" +
                                                    copy_id + "', folderId: '7', platformUrl: '" + url +
                                                    R"JS(' });
          await say('copy started');
          return;
        } catch (e) {}
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
  });
)JS";
    Child agent = road.start_agent(id, {}, keep_both_and_open_the_copy);
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ForeignProcess editor_guard(editor.pid());
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    // The keep-both's opening of the original waits at its lock until the
    // copy's own start is done.
    HeldAnswer original_lock;
    server.before_answer("PUT", "/api/lock/" + id, original_lock.hold());
    server.modify_by_other_user(id, "their version\n", "Marie Dupont");
    ASSERT_TRUE(editor.send("by-rename my version"));
    ASSERT_TRUE(desk.wait_for_log("road copy started", 60s)) << desk.log_text();
    const auto copy_name = server.name_of(copy_id);
    ASSERT_EQ(server.find("7", copy_name), copy_id);
    const nlohmann::json entry = registry_entry(road, copy_id);
    ASSERT_FALSE(entry.is_null());
    EXPECT_TRUE(server.is_locked(copy_id));
    original_lock.release();

    ASSERT_TRUE(RoadDesktop::wait_until(
        [&] { return desk.log_count("road kept both") + desk.log_count("road keep both failed") > 0; }, 60s))
        << desk.log_text();
    EXPECT_EQ(desk.log_count("road kept both"), 1u) << "both files are open, as the user asked";
    EditorControl copy_editor(road.control_dir(), copy_name);
    ASSERT_TRUE(copy_editor.ready(20s)) << copy_editor.status_text();
    ForeignProcess copy_guard(copy_editor.pid());
    ForeignProcess original_again(editor.pid());
    EXPECT_EQ(desk.log_count("[SESSION] Opening " + copy_name + " in native app"), 1u) << desk.log_text();
    EXPECT_EQ(registry_entry(road, copy_id), entry);
    EXPECT_TRUE(server.is_locked(copy_id));
    EXPECT_TRUE(server.is_locked(id)) << "the original is open again too";
    EXPECT_EQ(server.content(copy_id), "my version");
    EXPECT_EQ(server.content(id), "their version\n");

    // The copy's session is the one live: its save reaches the server.
    ASSERT_TRUE(copy_editor.send("in-place the copy, edited on"));
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(copy_id) == "the copy, edited on"; }, 30s))
        << desk.log_text();
    EXPECT_TRUE(agent.running());
}

// The platform refuses the lock because the account's subscription ran out:
// the opening fails with that reason, not a bare status.
TEST(EditingRoad, a_lock_refused_for_payment_says_the_subscription_may_have_expired) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    server.fail("PUT", "/api/lock/" + id, 402, 1, R"({"error":"payment_required"})");
    Child agent = road.start_agent(id);
    ASSERT_TRUE(desk.wait_for_log("road failed ", kStart)) << desk.log_text();
    EXPECT_EQ(desk.log_count("road failed Failed to lock file: Payment required - subscription may have expired"), 1u)
        << desk.log_text();
    EXPECT_FALSE(server.is_locked(id));
    EXPECT_TRUE(agent.running());
    // The editor the opening launched.
    EditorControl editor(road.control_dir(), "notes.txt");
    if (editor.ready(5s)) ForeignProcess launched(editor.pid());
}

}  // namespace
}  // namespace kestro_vadu::testing
