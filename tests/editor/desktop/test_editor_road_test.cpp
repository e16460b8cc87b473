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

}  // namespace
}  // namespace kestro_vadu::testing
