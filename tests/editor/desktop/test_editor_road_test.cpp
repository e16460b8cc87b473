// One edit from the front end's start to the unlock, with the real agent and
// a small editor of ours registered as the default application for text
// files: download, launch, the wait for the editor's lock, the server lock,
// saves in place and by rename each reaching the server, the editor's exit
// noticed, the final sync and the unlock.

#include "road_fixture.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly

// notes.txt on the server, the account in the keyring, and our test editor
// the default application for text files, named `app_name` and started with
// `options` before the file. Returns the file's id.
std::string notes_in_test_editor(RoadDesktop& road, const std::string& app_name, const std::string& options = "") {
    const std::string id = road.server().add_file("notes.txt", "7", "first line\n");
    road.store_account();
    road.register_default("kv-test-editor.desktop", app_name, std::string(KV_TEST_EDITOR) + options + " %f",
                          "text/plain");
    return id;
}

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
    ASSERT_TRUE(editor.send("quit"));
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

}  // namespace
}  // namespace kestro_vadu::testing
