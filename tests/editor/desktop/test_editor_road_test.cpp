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

TEST(EditingRoad, an_edit_in_our_test_editor_goes_from_the_start_to_the_unlock) {
    RoadDesktop road;
    auto& server = road.server();
    const std::string id = server.add_file("notes.txt", "7", "first line\n");
    road.store_account();
    road.register_default("kv-test-editor.desktop", "Kestro Test Editor", std::string(KV_TEST_EDITOR) + " %f",
                          "text/plain");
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

}  // namespace
}  // namespace kestro_vadu::testing
