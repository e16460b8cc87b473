// The tray icon of the real agent under a tray host while the panel's own
// page follows an edit asked for through the bridge: the saves of an edit
// leave the icon as it is, and each change of what the cards add up to
// (offline, back, a save refused for good, the next save that goes
// through) draws it anew once.

#include "road_fixture.h"
#include "support/network_switch.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly

// What a tray host shows of the item: its pixmaps and its tooltip.
struct Look {
    std::string pixmaps;  // the serialized IconPixmap
    std::string tooltip;
    bool operator==(const Look&) const = default;
};

Look look_of(TrayWatcher& tray, const std::string& item) {
    Look look;
    if (GVariant* v = tray.item_property(item, "IconPixmap")) {
        look.pixmaps.assign(static_cast<const char*>(g_variant_get_data(v)), g_variant_get_size(v));
        g_variant_unref(v);
    }
    if (GVariant* v = tray.item_property(item, "ToolTip")) {
        const gchar* text = nullptr;
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &text, nullptr);
        look.tooltip = text;
        g_variant_unref(v);
    }
    return look;
}

TEST(TrayRoad, saves_leave_the_icon_alone_and_each_change_of_status_draws_it_once) {
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    NetworkSwitch network(server.port());
    desk.start_watcher();
    TrayWatcher& tray = *desk.watcher();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor", "", network.base_url());
    Child agent = road.start_agent_for_bridge();
    const auto item = tray.wait_for_item(kStart);
    ASSERT_TRUE(item) << desk.log_text();
    ASSERT_TRUE(road.open_through_bridge(id, kStart)) << desk.log_text();
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(kStart)) << editor.status_text() << desk.log_text();
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();
    const fs::path local = road.cache_path(id, "notes.txt");

    const Look normal = look_of(tray, *item);
    EXPECT_EQ(normal.tooltip, "Kestro Vadu 1.0.0");
    std::size_t icons = tray.new_icon_signals(*item);
    std::size_t synced = 0;

    // Saves that reach the server: uploading, progress, synced; the status
    // stays "ok".
    for (const std::string save : {"in-place second version", "by-rename third version"}) {
        SCOPED_TRACE(save);
        ASSERT_TRUE(editor.send(save));
        ASSERT_TRUE(desk.wait_for_log("road event file-synced", 30s, ++synced)) << desk.log_text();
        EXPECT_TRUE(road.wait_server_equals_local(id, local, 10s));
        EXPECT_EQ(tray.new_icon_signals(*item), icons);
        EXPECT_EQ(look_of(tray, *item), normal);
    }

    // The server cannot be reached: the save waits, and the icon says so.
    network.set_online(false);
    ASSERT_TRUE(editor.send("in-place fourth version, saved offline"));
    ASSERT_TRUE(desk.wait_for_log("road event uploads-offline", 30s)) << desk.log_text();
    EXPECT_EQ(tray.new_icon_signals(*item), ++icons);
    const Look offline = look_of(tray, *item);
    EXPECT_NE(offline.pixmaps, normal.pixmaps);
    EXPECT_EQ(offline.tooltip, "Offline — uploads pending");

    // It answers again: the retry worker sends the save, the icon is back.
    network.set_online(true);
    ASSERT_TRUE(desk.wait_for_log("road event file-synced", 40s, ++synced)) << desk.log_text();
    EXPECT_EQ(server.content(id), "fourth version, saved offline");
    EXPECT_EQ(tray.new_icon_signals(*item), ++icons);
    EXPECT_EQ(look_of(tray, *item), normal);

    // The server refuses a save for good, by either transfer.
    server.fail("PUT", "/api/sync/upload", 403);
    server.fail("PUT", "/api/file/" + id + "/upload", 403);
    ASSERT_TRUE(editor.send("in-place refused version"));
    ASSERT_TRUE(desk.wait_for_log("road event file-sync-failed", 40s)) << desk.log_text();
    EXPECT_NE(desk.log_text().find(R"("final":true)"), std::string::npos) << desk.log_text();
    EXPECT_EQ(tray.new_icon_signals(*item), ++icons);
    const Look error = look_of(tray, *item);
    EXPECT_NE(error.pixmaps, normal.pixmaps);
    EXPECT_NE(error.pixmaps, offline.pixmaps);
    EXPECT_EQ(error.tooltip, "1 file could not be saved");

    // The next save goes through.
    ASSERT_TRUE(editor.send("in-place accepted version"));
    ASSERT_TRUE(desk.wait_for_log("road event file-synced", 40s, ++synced)) << desk.log_text();
    EXPECT_EQ(server.content(id), "accepted version");
    EXPECT_EQ(tray.new_icon_signals(*item), ++icons);
    EXPECT_EQ(look_of(tray, *item), normal);
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace kestro_vadu::testing
