// The real agent under Xvfb on a private session bus, driven as a user and
// a tray host would.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "support/desktop_session.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 60s;  // generous: sanitizer builds start WebKit slowly
constexpr const char* kTitle = "Kestro Vadu";
// On a bare bus there is no Secret Service: the account store cannot be
// read, so the agent starts without pairing mode and its panel stays hidden
// until asked for, whatever the machine's keyring would say.
constexpr auto kBare = DesktopSession::Bus::Bare;

// Makes a blocking call with a timeout of 10 seconds. The caller owns the returned reply and must
// unref it; on failure the error is recorded as a test failure and null comes back, so callers
// check before unpacking. Floating args are consumed by the call.
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r == nullptr) {
        ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
    }
    return r;
}

// One menu entry, flattened out of the tree. Entries without a toggle-state property keep the -1,
// which tells plain items from check items.
struct MenuNode {
    int id = 0;
    int depth = 0;  // 1 for the top level
    std::string label;
    int toggle_state = -1;
};

// Appends a node before its children, so the output keeps the menu's order with each submenu right
// after its parent. The root arrives with depth 0 and is not stored, as it is just the container.
void collect(GVariant* node, int depth, std::vector<MenuNode>& out) {
    MenuNode n;
    n.depth = depth;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand back new references to the properties and children, which are released at
    // the end of the function.
    g_variant_get(node, "(i@a{sv}@av)", &n.id, &props, &children);
    const gchar* label = nullptr;
    // The looked-up string is borrowed from props, so it is copied into the node before props is
    // released.
    if (g_variant_lookup(props, "label", "&s", &label)) n.label = label;
    // A failed lookup leaves the field untouched, and the default of -1 survives.
    g_variant_lookup(props, "toggle-state", "i", &n.toggle_state);
    if (depth > 0) out.push_back(n);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Children come as an array of variants, so each has to be unboxed before its own tuple
        // can be read. Box and content are separate references, and both are released.
        GVariant* child = g_variant_get_variant(boxed);
        collect(child, depth + 1, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(props);
}

// The whole tray menu, depth first.
std::vector<MenuNode> menu_nodes(GDBusConnection* bus, const std::string& item) {
    std::vector<MenuNode> out;
    // Asks for the tree from the root item 0, with depth -1 for all levels and an empty name list
    // for all properties. A failed call gives an empty list, with the failure already recorded.
    GVariant* r = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (r == nullptr) return out;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    collect(layout, 0, out);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// Leaves out submenu entries, so the last element is the last item of the menu itself, not of a
// submenu.
std::vector<MenuNode> menu_items(GDBusConnection* bus, const std::string& item) {
    std::vector<MenuNode> top;
    for (const auto& n : menu_nodes(bus, item))
        if (n.depth == 1) top.push_back(n);
    return top;
}

// Sends the event a tray host sends on a click. The integer and the timestamp are fillers the
// event's signature demands. The reply carries no result, so tests wait for a log line or read the
// menu again to see the effect.
void click_menu(GDBusConnection* bus, const std::string& item, int id) {
    if (GVariant* r = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
        g_variant_unref(r);
}

// The result points into the caller's list, so that list must be a named variable that outlives
// the pointer; a temporary would leave it dangling.
const MenuNode* find_label(const std::vector<MenuNode>& items, const std::string& label) {
    for (const auto& n : items)
        if (n.label == label) return &n;
    return nullptr;
}

TEST(AgentDesktop, tray_click_shows_the_panel_in_the_corner_and_quit_ends_the_agent) {
    DesktopSession desk(kBare);
    // The watcher is up before the agent starts, so the agent finds a tray host to register with.
    desk.start_watcher();
    // Declared after the session and therefore destroyed before it, so the process handle never
    // outlives the desktop it runs on.
    Child agent = desk.start_agent();
    auto item = desk.watcher()->wait_for_item(kStart);
    ASSERT_TRUE(item) << desk.log_text();
    ASSERT_TRUE(desk.wait_for_log("[TRAY] Tray icon registered with the StatusNotifierWatcher", kStart));
    GDBusConnection* bus = desk.watcher()->bus();

    // Setup gave the icon its image, tooltip and menu.
    ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();
    GVariant* pixmaps = desk.watcher()->item_property(*item, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    EXPECT_GE(g_variant_n_children(pixmaps), 1u);
    g_variant_unref(pixmaps);
    GVariant* tooltip = desk.watcher()->item_property(*item, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* tip = nullptr;
    // The tuple holds an icon name, pixmaps, a title and a description, and the nulls skip all but
    // the title. The title is borrowed from the tuple, so it is compared before the unref.
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip, nullptr);
    EXPECT_STREQ(tip, "Kestro Vadu 1.0.0");
    g_variant_unref(tooltip);
    GVariant* is_menu = desk.watcher()->item_property(*item, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must reach the agent, not open the menu";
    g_variant_unref(is_menu);

    EXPECT_FALSE(desk.find_window(agent.pid(), kTitle)) << "the panel is hidden at start";
    // Activate is what a tray host calls on a left click. The two numbers are the click's screen
    // position.
    if (GVariant* r = call(bus, *item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 0, 0)))
        g_variant_unref(r);
    ASSERT_TRUE(desk.wait_for_log("[WINDOW] Tray clicked — showing the panel", 20s)) << desk.log_text();

    // 1280 x 800 screen, no panels: 360 x 500 flush in the bottom-right corner.
    auto panel = desk.wait_for_window(agent.pid(), kTitle, 20s);
    ASSERT_TRUE(panel) << desk.log_text();
    std::this_thread::sleep_for(1700ms);  // past the re-anchoring, and the page has painted
    // The window is looked up again after the pause, since the geometry from the first sighting
    // may predate the move into the corner.
    panel = desk.find_window(agent.pid(), kTitle);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width, 360);
    EXPECT_EQ(panel->height, 500);
    // The left edge is 1280 - 360 = 920 and the top edge 800 - 500 = 300, so the panel ends
    // exactly at the screen's right and bottom borders.
    EXPECT_EQ(panel->x, 1280 - 360);
    EXPECT_EQ(panel->y, 800 - 500);
    EXPECT_TRUE(desk.screenshot(fs::path(KV_ARTIFACT_DIR) / "shell-panel-shown.png"));

    // A check item flips by itself and reaches the menu handler.
    auto items = menu_items(bus, *item);
    ASSERT_GE(items.size(), 7u);
    EXPECT_EQ(items.front().label, "Kestro Vadu 1.0.0");
    const MenuNode* toggle = find_label(items, "Automatically send crash reports");
    // If no item has that label, a top-level check item stands in. The loop has no break, so the
    // last one wins.
    if (toggle == nullptr) {
        for (const auto& n : items)
            if (n.toggle_state >= 0) toggle = &n;
    }
    ASSERT_NE(toggle, nullptr);
    const int before = toggle->toggle_state;
    click_menu(bus, *item, toggle->id);
    // The log line shows that the click reached the handler. The menu is read after it, so the new
    // state is not fetched too early.
    ASSERT_TRUE(desk.wait_for_log("[CRASH] Auto-send", 10s)) << desk.log_text();
    const auto after = menu_items(bus, *item);
    // The second reading is a separate list, so the item is matched by its id. A state of 1 must
    // have become 0, and 0 must have become 1.
    for (const auto& n : after) {
        if (n.id == toggle->id) {
            EXPECT_EQ(n.toggle_state, before == 1 ? 0 : 1);
        }
    }

    // Quit is the last item.
    click_menu(bus, *item, after.back().id);
    // Gives no value if the process is still running after the timeout, which is checked apart
    // from the exit code.
    auto code = agent.wait_exit(20s);
    ASSERT_TRUE(code) << "the agent did not end after Quit\n" << desk.log_text();
    EXPECT_EQ(*code, 0);
}

TEST(AgentDesktop, a_second_start_hands_over_its_arguments_and_ends_with_0) {
    DesktopSession desk(kBare);
    Child first = desk.start_agent();
    // The first agent must be through its start-up before the second one starts, or it would be
    // unclear which of them is the running agent.
    ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();
    // Establishes that the panel is hidden beforehand, so the window found at the end was brought
    // up by the handover.
    EXPECT_FALSE(desk.find_window(first.pid(), kTitle));

    Child second = desk.start_agent({"lmedit://open?file=42&platform=https%3A%2F%2F127.0.0.1&nonce=n1"});
    auto code = second.wait_exit(kStart);
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(desk.wait_for_log("[STARTUP] A second start handed over its command line (2 argument(s))", 10s))
        << desk.log_text();
    // Both starts wrote their start-up line into the day's log; only the
    // second says it handed over.
    EXPECT_EQ(desk.log_count("[STARTUP] Kestro Vadu 1.0.0 (linux)"), 2u);
    EXPECT_EQ(desk.log_count("[STARTUP] The agent already runs"), 1u);
    // The running agent brings its panel up; the second opened nothing.
    EXPECT_TRUE(desk.wait_for_window(first.pid(), kTitle, 20s)) << desk.log_text();
    // Taking over the arguments must not end the first agent.
    EXPECT_TRUE(first.running());
}

TEST(AgentDesktop, pages_reach_the_core_within_the_permission_set_and_stay_in_the_application) {
    DesktopSession desk(kBare);
    const fs::path script = desk.root() / "probe.js";
    // The script runs in each window the agent opens and branches on the window's label. Every
    // attempt reports "ok" with its JSON result or "failed" with the error's type and text through
    // log_ui, so the agent's log is the test's view into the pages. The window labelled "other"
    // probes a refused call, and "conflict" closes itself so that the main page sees the destroyed
    // event. The stream is a temporary, so the file is flushed and closed before the agent starts.
    std::ofstream(script) << R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: 'probe[' + k.currentWindowLabel + '] ' + m });
  const attempt = async (name, f) => { try { await say(name + ' ok ' + JSON.stringify(await f())); }
                                       catch (e) { await say(name + ' failed (' + typeof e + ') ' + e); } };
  if (k.currentWindowLabel === 'other') {
    await attempt('other-language', () => k.invoke('get_language', {}));
    await attempt('other-visible', () => k.window(null, 'isVisible'));
    return;
  }
  if (k.currentWindowLabel === 'conflict') {
    await attempt('conflict-language', () => k.invoke('get_language', {}));
    // The page goes with its window, so this call never answers.
    await attempt('conflict-close', () => k.window(null, 'close'));
    return;
  }
  await attempt('language', () => k.invoke('get_language', {}));
  await attempt('set_position', () => k.invoke('plugin:window|set_position', { label: 'main', value: { x: 1, y: 1 } }));
  await attempt('unknown', () => k.invoke('no_such_command', {}));
  await attempt('bad-count', () => k.invoke('set_tray_status', { status: 'ok', count: -1 }));
  await k.listen('kv-probe', (p) => { say('event ' + JSON.stringify(p)); });
  await k.emitTo('main', 'kv-probe', { b: 1, a: [2] });
  await k.listen('kv://window-destroyed', (p) => { say('destroyed ' + JSON.stringify(p)); });
  await attempt('create', () => k.window(null, 'create', { label: 'conflict', url: 'index.html', title: 'Conflict',
                                                           width: 400, height: 300 }));
  await attempt('create-again', () => k.window(null, 'create', { label: 'conflict', title: 'x', width: 1, height: 1 }));
  await attempt('open-file', () => k.openUrl('file:///etc/passwd'));
  await attempt('open-with', () => k.openUrl('https://app.kestro.example', 'firefox'));
  await attempt('clipboard', async () => { await k.clipboardWriteText('kv-clip é'); return k.clipboardReadText(); });
  await attempt('create-other', () => k.window(null, 'create', { label: 'other', title: 'Other', width: 200, height: 200 }));
  await k.listen('language-changed', (p) => { say('language-changed ' + JSON.stringify(p)); });
  await say('window.open gave ' + window.open('https://example.com/'));
  setTimeout(() => { location.href = 'https://example.com/'; }, 200);
  setTimeout(() => { say('still here ' + location.href); }, 1500);
})();
)JS";
    desk.start_watcher();
    Child agent = desk.start_agent({}, {"KESTRO_VADU_TEST_PAGE_SCRIPT=" + script.string()});
    // The level is WARN because the script's say() logs with it, and the prefix limits matches to
    // lines from the main window.
    const std::string w = "WARN kestro_vadu_lib] [UI] probe[main] ";
    // This line comes from a timer set after the script's last awaited step, 1300 ms after the
    // attempt to navigate away. Seeing it means the main page's earlier attempts have finished and
    // the page is still the application's own.
    ASSERT_TRUE(desk.wait_for_log(w + "still here", kStart)) << desk.log_text();
    // Each window the page opened loads the whole front end in a web process
    // of its own, which takes a while under Xvfb; the language stays English
    // until they have reported.
    for (const char* line : {"probe[other] other-visible", "probe[conflict] conflict-language",
                             "probe[main] destroyed {\"label\":\"conflict\"}"})
        EXPECT_TRUE(desk.wait_for_log(line, 20s)) << "missing: " << line << "\n" << desk.log_text();

    // An event of the core reaches the page: the tray's language switch.
    auto item = desk.watcher()->wait_for_item(kStart);
    ASSERT_TRUE(item);
    // The full tree is needed because the languages sit one level down, where menu_items would not
    // show them. The list is kept in a variable because the pointer found next refers into it.
    const auto nodes = menu_nodes(desk.watcher()->bus(), *item);
    const MenuNode* french = find_label(nodes, "Français");
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(french->depth, 2) << "in the language submenu";
    click_menu(desk.watcher()->bus(), *item, french->id);
    EXPECT_TRUE(desk.wait_for_log(w + "language-changed {\"language\":\"fr\"}", 20s)) << desk.log_text();
    // The windows the page created load on their own time (slowly on a busy
    // machine): wait for their last lines before reading the log.
    EXPECT_TRUE(desk.wait_for_log("probe[other] other-visible", 20s)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("probe[main] destroyed", 20s)) << desk.log_text();
    // One copy of the log serves all the checks below, so it is taken after the waits.
    const std::string log = desk.log_text();
    // Each line is searched for from the start of the log, so their order here does not matter,
    // which suits windows that report at their own pace. The event is sent as { b: 1, a: [2] } but
    // arrives with its keys sorted. "failed (string)" pins that a refusal reaches the page as
    // plain text and not as an Error object.
    const char* expected[] = {
        "probe[main] language ok \"en\"",
        "probe[main] set_position failed (string) Command plugin:window|set_position not allowed by ACL",
        "probe[main] unknown failed (string) command no_such_command not found",
        "probe[main] bad-count failed (string) invalid args `count` for command `set_tray_status`",
        "probe[main] event {\"a\":[2],\"b\":1}",
        "probe[main] create ok null",
        "probe[main] create-again failed (string) a window with the label `conflict` already exists",
        "probe[main] open-file failed (string) this address may not be opened",
        "probe[main] open-with failed (string) opening with a chosen application is not allowed",
        "probe[main] clipboard ok \"kv-clip é\"",
        "probe[main] create-other ok null",
        "probe[other] other-language ok \"en\"",
        "probe[other] other-visible failed (string) Command plugin:window|is_visible not allowed by ACL",
        "probe[conflict] conflict-language ok \"en\"",
        "probe[main] destroyed {\"label\":\"conflict\"}",
        "probe[main] window.open gave null",
        "[WINDOW] Refused navigation of window main away from the application",
        "probe[main] still here kestro://localhost/index.html",
    };
    for (const char* e : expected) EXPECT_NE(log.find(e), std::string::npos) << "missing: " << e << "\n" << log;
    // None of the refused calls, closed windows or blocked navigations may take the agent down.
    EXPECT_TRUE(agent.running());
}

TEST(AgentDesktop, without_a_tray_host_the_agent_runs_and_says_so) {
    // Neither case starts a StatusNotifierWatcher. The first has no tray at all, while the second
    // offers the older XEmbed tray, which the agent must fall back to.
    const struct {
        bool xembed_host;
        const char* line;
    } cases[] = {
        {false, "[TRAY] No tray host"},
        {true, "[TRAY] Tray icon shown in the display's system tray"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The desktop's own services start on demand on this bus.
        DesktopSession desk;
        // The tray must be owned before the agent starts, because the agent chooses how to show
        // its icon during start-up.
        if (c.xembed_host) desk.own_xembed_tray();
        Child agent = desk.start_agent();
        ASSERT_TRUE(desk.wait_for_log(c.line, kStart)) << desk.log_text();
        ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();
        // Leaves time for a late failure of the tray set-up to end the process before checking
        // that it still runs.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(agent.running()) << desk.log_text();
        // Holds in both cases: an icon in the XEmbed tray must not be reported as registered with
        // a watcher.
        EXPECT_EQ(desk.log_count("[TRAY] Tray icon registered"), 0u);
    }
}

}  // namespace
}  // namespace kestro_vadu::testing
