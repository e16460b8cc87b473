// The "Could not save" toast of the real agent on the desktop's
// notification service: shown when the server refuses a save for good, with
// its action in the user's language and the agent's icon, and taken back
// once a later save of the same file reaches the server.

#include "road_fixture.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly

TEST(SyncFailedToastRoad, a_refused_save_shows_the_toast_and_the_next_save_that_goes_through_takes_it_back) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    FakeNotifications notifications(desk.bus_address());
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    Child agent = road.start_agent(id, {"LANGUAGE=fr"});
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(20s)) << editor.status_text();
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    // The server refuses the save for good, by either transfer.
    server.fail("PUT", "/api/sync/upload", 403);
    server.fail("PUT", "/api/file/" + id + "/upload", 403);
    ASSERT_TRUE(editor.send("in-place refused version"));
    const auto toast = notifications.wait_for_notification(1, 60s);
    ASSERT_TRUE(toast) << desk.log_text();
    EXPECT_EQ(toast->summary, "Impossible d'enregistrer « notes.txt »");
    EXPECT_EQ(toast->actions, (std::vector<std::string>{"default", "Ouvrir"}));
    EXPECT_TRUE(toast->has_image) << "the agent's own icon";

    // The user saves again once the server takes uploads.
    ASSERT_TRUE(editor.send("in-place accepted version"));
    EXPECT_TRUE(eventually([&] { return server.content(id) == "accepted version"; }, 30s)) << desk.log_text();
    EXPECT_TRUE(notifications.wait_closed(toast->id, 20s)) << "the toast of the refused save is taken back";

    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(eventually([&] { return !server.is_locked(id); }, 60s)) << desk.log_text();
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace kestro_vadu::testing
