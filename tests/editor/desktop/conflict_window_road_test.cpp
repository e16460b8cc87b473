// The conflict window of the real agent and its real panel: an edit asked
// for through the bridge, another user's change on the server, then the
// user's save: the window opens by itself on that conflict, its height fits
// what it shows, the choice clicked in it reaches the core, and it goes.

#include <regex>

#include "road_fixture.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly

// In the conflict window only: once the dialog shows a conflict and the
// window has stopped resizing (and fits it, or 50 s went by), reports what it shows, whether it fits, and
// where its buttons are (page pixels).
constexpr const char* kProbe = R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  if (k.currentWindowLabel !== 'conflict') return;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: 'probe ' + m });
  const centre = (sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r ? Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2) : '-';
  };
  let last = '';
  let same = 0;
  for (let i = 0; i < 300; i++) {
    await new Promise((r) => setTimeout(r, 200));
    const text = document.querySelector('.dlg-text')?.textContent?.trim() ?? '';
    const root = document.querySelector('[data-view=conflict]');
    if (!text || !root) continue;
    let bottom = 0;
    for (const el of root.querySelectorAll('*')) bottom = Math.max(bottom, el.getBoundingClientRect().bottom);
    const now = `inner=${window.innerHeight} content=${Math.ceil(bottom)}`;
    same = now === last ? same + 1 : 0;
    last = now;
    // The window is sized to the dialog once the page has measured it; on a
    // busy machine that can come well after the dialog has stopped moving.
    if (same < 3 || (bottom > window.innerHeight && i < 250)) continue;
    await say(`conflict ${now} overwrite=${centre('[data-action=overwrite]')} confirm=${centre('.btn-primary')} ` +
              `text=${text}`);
    return;
  }
  await say('conflict never settled');
})();
)JS";

struct Language {
    const char* code;
    const char* title;  // of the conflict window
};

void PrintTo(const Language& lang, std::ostream* os) {
    *os << lang.code;
}

class ConflictWindow : public ::testing::TestWithParam<Language> {};

TEST_P(ConflictWindow, opens_on_the_conflict_fits_it_and_takes_the_users_choice_to_the_core) {
    const Language& lang = GetParam();
    RoadDesktop road;
    auto& server = road.server();
    auto& desk = road.desk();
    const std::string id = notes_in_test_editor(road, "Kestro Test Editor");
    const fs::path probe = desk.root() / "probe.js";
    std::ofstream(probe) << kProbe;
    Child agent = road.start_agent_with_page(probe, {"LANGUAGE=" + std::string(lang.code)});
    // The platform's page asks for the edit, as a click on "Vadu" does.
    ASSERT_TRUE(road.open_through_bridge(id, kStart)) << desk.log_text();
    EditorControl editor(road.control_dir(), "notes.txt");
    ASSERT_TRUE(editor.ready(kStart)) << editor.status_text() << desk.log_text();
    // Saves are watched once the session is open.
    ASSERT_TRUE(desk.wait_for_log("[CLOSE] App detected for " + id, 30s)) << desk.log_text();

    // Someone else changes the file, then the user saves.
    server.modify_by_other_user(id, "their version\n", "Marie Dupont");
    ASSERT_TRUE(editor.send("in-place my version"));
    ASSERT_TRUE(desk.wait_for_log("probe conflict ", 60s)) << desk.log_text();
    const std::string shown = desk.log_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        shown, m,
        std::regex(
            R"(probe conflict inner=(\d+) content=(\d+) overwrite=(\d+),(\d+) confirm=(\d+),(\d+) text=([^\n]*))")))
        << shown;
    const int inner = std::stoi(m[1]), content = std::stoi(m[2]);
    const int overwrite_x = std::stoi(m[3]), overwrite_y = std::stoi(m[4]);
    const int confirm_x = std::stoi(m[5]), confirm_y = std::stoi(m[6]);
    EXPECT_NE(m[7].str().find("notes.txt"), std::string::npos) << m[7];
    EXPECT_LE(content, inner) << "nothing of the dialog is below the window's edge";
    EXPECT_LE(inner - content, 80) << "no tall empty band under the dialog";

    auto window = desk.wait_for_window(agent.pid(), lang.title, 20s);
    ASSERT_TRUE(window) << desk.log_text();
    desk.save_window(*window, fs::path(KV_ARTIFACT_DIR) / ("conflict-window-" + std::string(lang.code) + ".png"));

    // The user keeps their version: a click on the choice, then on confirm.
    const auto click = [&](int x, int y) {
        desk.run("xdotool mousemove --sync " + std::to_string(window->x + x) + " " + std::to_string(window->y + y) +
                 " click 1");
    };
    click(overwrite_x, overwrite_y);
    click(confirm_x, confirm_y);
    EXPECT_TRUE(desk.wait_for_log("[SESSION] Conflict resolved: overwriting server for " + id, 30s)) << desk.log_text();
    EXPECT_TRUE(eventually([&] { return server.content(id) == "my version"; }, 20s)) << server.content(id);
    EXPECT_TRUE(eventually([&] { return !desk.find_window(agent.pid(), lang.title); }, 20s))
        << "the window goes once the conflict is resolved";

    ASSERT_TRUE(editor.send("quit"));
    EXPECT_TRUE(eventually([&] { return !server.is_locked(id); }, 60s)) << desk.log_text();
    EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Languages, ConflictWindow,
                         ::testing::Values(Language{"en", "Conflict resolution"},
                                           Language{"fr", "Résolution de conflit"}),
                         [](const auto& p) { return std::string(p.param.code); });

}  // namespace
}  // namespace kestro_vadu::testing
