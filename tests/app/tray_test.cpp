/*
 * Drives the tray icon, its menu and its clicks through the app's own functions, with a fake shell
 * under the app that records what it is told. Each test calls the code directly, then reads the
 * outcome back from the fake, the stored settings or the captured log. The current language and
 * the pairing flag live outside the app object, so tests that need them set them first and put
 * them back afterwards. Where timing matters, a fake clock is advanced by hand, so the limits are
 * tested to the millisecond without sleeping.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include "agent/flags.h"
#include "app/embedded_icons.h"
#include "cache/local_files.h"
#include "i18n/i18n.h"
#include "shell_test_app.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {
using namespace std::chrono_literals;
using shell::ButtonState;
using shell::MenuItem;
using shell::MouseButton;
using shell::TrayIconEvent;
using testing::FakeClock;
using testing::LogCapture;
using testing::ShellTestApp;

// A span has no equality operator, so both sides are copied into vectors, which gtest compares
// element by element.
std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// Searches depth first: an item is compared before its children, and the first match wins. The
// result points into the menu passed in, so that menu must outlive it; an id found nowhere gives
// null.
const MenuItem* find(const shell::Menu& menu, std::string_view id) {
    for (const auto& m : menu) {
        if (m.id == id) return &m;
        if (auto* c = find(m.children, id)) return c;
    }
    return nullptr;
}

TEST(TrayIcons, are_three_distinct_512_pixel_rgba_pngs) {
    for (auto png : {tray_icon_normal_png(), tray_icon_error_png(), tray_icon_offline_png()}) {
        // The 8 signature bytes and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum)
        // make 33. The check is an ASSERT because the subspans below would be undefined on shorter
        // data.
        ASSERT_GT(png.size(), 33u);
        // The IHDR data starts at offset 16, after the 8 signature bytes, the chunk length and the
        // chunk type. Its numbers are big-endian, so 0, 0, 2, 0 reads as 2 * 256 = 512.
        EXPECT_EQ(bytes(png.subspan(0, 8)), (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
        // IHDR: width, height, bit depth 8, colour type 6 (RGBA)
        EXPECT_EQ(bytes(png.subspan(16, 10)), (std::vector<std::uint8_t>{0, 0, 2, 0, 0, 0, 2, 0, 8, 6}));
    }
    EXPECT_NE(bytes(tray_icon_normal_png()), bytes(tray_icon_error_png()));
    EXPECT_NE(bytes(tray_icon_error_png()), bytes(tray_icon_offline_png()));
}

TEST(TrayMenu, lists_the_items_in_order_with_their_marks) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    auto menu = build_tray_menu(app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> ids;
    // Only the top level is walked, so the language entries inside the submenu do not appear in
    // the list; separators are written as "-" to pin their places too.
    for (const auto& m : *menu) ids.push_back(m.kind == MenuItem::Kind::Separator ? "-" : m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"version", "-", "send_report", "toggle_auto_send_crash", "language", "-",
                                             "quit"}));
    EXPECT_EQ((*menu)[0].text, "Kestro Vadu 1.0.0");
    EXPECT_FALSE((*menu)[0].enabled);
    const auto* toggle = find(*menu, "toggle_auto_send_crash");
    EXPECT_EQ(toggle->kind, MenuItem::Kind::Check);
    EXPECT_TRUE(toggle->checked);  // settings default
    EXPECT_EQ(find(*menu, "language")->kind, MenuItem::Kind::Submenu);
    EXPECT_FALSE(find(*menu, "lang_fr")->checked);
    EXPECT_TRUE(find(*menu, "lang_en")->checked);
    EXPECT_EQ(find(*menu, "lang_fr")->text, "Français");
    EXPECT_EQ(find(*menu, "quit")->text, "Quit");
}

TEST(SwitchLanguage, stores_the_choice_rebuilds_the_menu_and_tells_every_window) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    LogCapture log;
    switch_language(app, "fr");
    EXPECT_TRUE(log.contains("[I18N] Language switched to 'fr'"));
    // Reads the settings back from storage, which shows that the choice was saved and not just
    // applied in memory.
    EXPECT_EQ(cache::load_settings().language, std::optional<std::string>("fr"));
    // Kept in a local because find returns pointers into the menu it is given.
    const auto menu = app.fake.tray_menu();
    EXPECT_EQ(find(menu, "send_report")->text, "Envoyer un rapport de débogage");
    EXPECT_EQ(find(menu, "toggle_auto_send_crash")->text, "Envoi automatique des rapports de crash");
    EXPECT_EQ(find(menu, "language")->text, "Langue");
    EXPECT_EQ(find(menu, "quit")->text, "Quitter");
    EXPECT_TRUE(find(menu, "lang_fr")->checked);
    EXPECT_FALSE(find(menu, "lang_en")->checked);
    // An empty optional would fail here as well: the value has to be set, and set to false, when
    // the menu is attached.
    EXPECT_EQ(app.fake.tray_menu_on_left_click(), std::optional<bool>(false));
    ASSERT_EQ(app.fake.events().size(), 1u);
    EXPECT_EQ(app.fake.events()[0].first, "language-changed");
    EXPECT_EQ(app.fake.events()[0].second, (nlohmann::json{{"language", "fr"}}));
    // The language outlasts this test's app, so it is put back for whatever test runs next in the
    // process.
    i18n::set_current_language("en");
}

TEST(SwitchLanguage, keeps_the_old_menu_when_the_rebuilt_one_cannot_be_attached_and_still_switches) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    (void)app.fake.set_tray_menu("main", *build_tray_menu(app));
    // Set only after the English menu is attached, so the failure hits the menu that
    // switch_language builds and there is an old one to keep.
    app.fake.set_tray_menu_error("menu facility failed");
    switch_language(app, "fr");
    EXPECT_EQ(find(app.fake.tray_menu(), "quit")->text, "Quit");
    // The failed menu does not stop the switch: the language has changed and the windows have
    // still been told once.
    EXPECT_EQ(i18n::current_language(), i18n::Language::French);
    EXPECT_EQ(app.fake.events().size(), 1u);
    i18n::set_current_language("en");
}

TEST(TrayMenuEvents, quit_language_and_the_crash_report_toggle) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    {
        LogCapture log;
        on_tray_menu_event(app, "toggle_auto_send_crash");  // no settings.json yet: default true
        EXPECT_FALSE(cache::load_settings().auto_send_crash_reports);
        EXPECT_TRUE(log.contains("[CRASH] Auto-send disabled"));
        // The second toggle has to start from the stored false to end at true, so this also proves
        // that the first one was saved.
        on_tray_menu_event(app, "toggle_auto_send_crash");
        EXPECT_TRUE(cache::load_settings().auto_send_crash_reports);
        EXPECT_TRUE(log.contains("[CRASH] Auto-send enabled"));
    }
    on_tray_menu_event(app, "lang_fr");
    EXPECT_EQ(i18n::current_language(), i18n::Language::French);
    on_tray_menu_event(app, "lang_en");
    EXPECT_EQ(i18n::current_language(), i18n::Language::English);
    on_tray_menu_event(app, "version");
    on_tray_menu_event(app, "no-such-item");
    // Neither the version line nor an unknown id may end the app; the exit code is checked before
    // "quit" so that a stray exit cannot pass for the real one.
    EXPECT_EQ(app.fake.exit_code(), std::nullopt);
    on_tray_menu_event(app, "quit");
    EXPECT_EQ(app.fake.exit_code(), std::optional<int>(0));
}

// Shared setup for the click tests. The clock is declared before the instants because members are
// initialised in order and make_ui_instants reads it. The pairing flag is global, hence the
// destructor that clears it again.
struct Clicks {
    ShellTestApp app;
    FakeClock clock;
    UiInstants instants = make_ui_instants(clock);
    Clicks() {
        app.fake.set_work_area(shell::Rect{0, 0, 1920, 1040});
        agent::pairing_mode().store(true);  // keep the un-pin task quiet
    }
    ~Clicks() { agent::pairing_mode().store(false); }
    // Passes the same two instants each time, so successive clicks on one object see each other's
    // times just as they would in a running app.
    void click(MouseButton b = MouseButton::Left, ButtonState s = ButtonState::Up) {
        on_tray_icon_event(app, {TrayIconEvent::Kind::Click, b, s}, instants.last_tray_click, instants.last_blur,
                           clock);
    }
    // Stands in for a focus loss by writing the current fake time into the shared blur instant,
    // without going through the window event handler.
    void blur_now() {
        instants.last_blur->with([&](auto& t) { t = clock.steady_now(); });
    }
};

TEST(TrayClicks, the_first_click_after_start_shows_the_panel) {
    Clicks c;
    LogCapture log;
    // Both instants start well in the past, so neither the 250 ms debounce nor the 300 ms blur
    // window can hold back this click.
    c.click();
    EXPECT_TRUE(log.contains("[TRAY] Click Left Up"));
    EXPECT_TRUE(log.contains("[WINDOW] Tray clicked — showing the panel"));
    EXPECT_EQ(c.app.panel_requests.load(), 1);
}

TEST(TrayClicks, a_second_left_click_within_250_ms_is_logged_but_ignored) {
    Clicks c;
    // The press is the click that gets handled, at 0 ms. The release at 200 ms is ignored, and the
    // click at 250 ms is handled again, so the limit itself is already outside the debounce. An
    // ignored click must not restart the interval, or the last one, only 50 ms after it, would be
    // lost too.
    c.click(MouseButton::Left, ButtonState::Down);
    c.clock.advance(200ms);
    LogCapture log;
    c.click(MouseButton::Left, ButtonState::Up);
    EXPECT_TRUE(log.contains("[TRAY] Click Left Up"));
    EXPECT_EQ(c.app.panel_requests.load(), 1);
    c.clock.advance(50ms);  // 250 ms after the handled click
    c.click();
    EXPECT_EQ(c.app.panel_requests.load(), 2);
}

TEST(TrayClicks, a_click_soon_after_the_panel_lost_the_focus_is_a_toggle_off) {
    Clicks c;
    c.clock.advance(1s);
    c.blur_now();
    c.clock.advance(150ms);
    LogCapture log;
    c.click();
    EXPECT_TRUE(log.contains("[WINDOW] Tray clicked within the blur window — treating as toggle-off"));
    EXPECT_EQ(c.app.panel_requests.load(), 0);

    c.blur_now();
    // 400 ms is past the blur window and also past the 250 ms debounce, so the earlier toggle-off
    // click cannot affect the result.
    c.clock.advance(400ms);
    c.click();
    EXPECT_EQ(c.app.panel_requests.load(), 1);

    c.clock.advance(1s);
    c.blur_now();
    c.clock.advance(300ms);  // exactly 300 ms: shows
    c.click();
    EXPECT_EQ(c.app.panel_requests.load(), 2);
}

TEST(TrayClicks, right_and_middle_clicks_and_other_events_do_not_show_the_panel) {
    Clicks c;
    LogCapture log;
    c.click(MouseButton::Right, ButtonState::Down);
    c.click(MouseButton::Middle, ButtonState::Up);
    on_tray_icon_event(c.app, {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
                       c.instants.last_tray_click, c.instants.last_blur, c.clock);
    on_tray_icon_event(c.app, {TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up},
                       c.instants.last_tray_click, c.instants.last_blur, c.clock);
    EXPECT_TRUE(log.contains("[TRAY] Click Right Down"));
    EXPECT_TRUE(log.contains("[TRAY] Click Middle Up"));
    // The prefix is counted over the whole capture: two clicks give two lines, while the double
    // click and the pointer entering add none.
    EXPECT_EQ(log.count("[TRAY] Click"), 2u);
    EXPECT_EQ(c.app.panel_requests.load(), 0);
    // A right click does not count for the debounce either.
    c.click();
    // The clock has not moved since the right click, so if that click had been recorded, this one
    // would come 0 ms after it and be dropped.
    EXPECT_EQ(c.app.panel_requests.load(), 1);
}

TEST(TrayClicks, without_the_panel_window_nothing_is_shown) {
    Clicks c;
    c.app.fake.remove_window("main");
    LogCapture log;
    c.click();
    EXPECT_FALSE(log.contains("[WINDOW] Tray clicked"));
    EXPECT_EQ(c.app.panel_requests.load(), 0);
}

TEST(TrayStatus, picks_the_image_and_the_tooltip) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    struct Case {
        const char* status;
        std::uint32_t count;
        std::span<const std::uint8_t> image;
        std::string tooltip;
    };
    // The status is matched exactly, so "ERROR", "Offline" and an empty text all get the normal
    // look, and the count matters for "error" alone. A count of 0 still reads "1 file", and the
    // largest 32-bit value must print unsigned.
    const Case cases[] = {
        {"error", 1, tray_icon_error_png(), "1 file could not be saved"},
        {"error", 0, tray_icon_error_png(), "1 file could not be saved"},
        {"error", 3, tray_icon_error_png(), "3 files could not be saved"},
        {"error", 4294967295u, tray_icon_error_png(), "4294967295 files could not be saved"},
        {"offline", 5, tray_icon_offline_png(), "Offline — uploads pending"},
        {"ok", 0, tray_icon_normal_png(), "Kestro Vadu 1.0.0"},
        {"ERROR", 2, tray_icon_normal_png(), "Kestro Vadu 1.0.0"},
        {"Offline", 2, tray_icon_normal_png(), "Kestro Vadu 1.0.0"},
        {"", 0, tray_icon_normal_png(), "Kestro Vadu 1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.count);
        set_tray_status(app, c.status, c.count);
        EXPECT_EQ(app.fake.tray_icon(), bytes(c.image));
        EXPECT_EQ(app.fake.tray_tooltip(), c.tooltip);
    }
}

TEST(TrayStatus, sets_only_the_image_and_the_tooltip_that_differ_from_what_the_icon_shows) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    // Gives the icon its normal look first, so that the opening "ok" step has nothing to change.
    set_tray_start_look(app);
    struct Step {
        const char* status;
        std::uint32_t count;
        std::optional<std::span<const std::uint8_t>> image;  // set anew
        std::optional<std::string> tooltip;                  // set anew
    };
    // The steps build on each other, so their order matters. From "error" 1 to 0 the text stays "1
    // file", so nothing is set; from 0 to 3 only the tooltip changes; "offline" ignores its count,
    // so going from 0 to 5 sets nothing.
    const Step steps[] = {
        {"ok", 0, std::nullopt, std::nullopt},  // as the setup left it
        {"ERROR", 2, std::nullopt, std::nullopt},
        {"error", 1, tray_icon_error_png(), "1 file could not be saved"},
        {"error", 1, std::nullopt, std::nullopt},
        {"error", 0, std::nullopt, std::nullopt},
        {"error", 3, std::nullopt, "3 files could not be saved"},
        {"offline", 0, tray_icon_offline_png(), "Offline — uploads pending"},
        {"offline", 5, std::nullopt, std::nullopt},
        {"ok", 0, tray_icon_normal_png(), "Kestro Vadu 1.0.0"},
        {"ok", 0, std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.status << " " << step.count);
        // Drops the calls of earlier steps, so the sizes below count this step alone.
        app.fake.clear_calls();
        set_tray_status(app, step.status, step.count);
        const auto icons = app.fake.calls_named("set_tray_icon");
        const auto tooltips = app.fake.calls_named("set_tray_tooltip");
        ASSERT_EQ(icons.size(), step.image ? 1u : 0u);
        if (step.image) {
            EXPECT_EQ(app.fake.tray_icon(), bytes(*step.image));
        }
        ASSERT_EQ(tooltips.size(), step.tooltip ? 1u : 0u);
        if (step.tooltip) {
            EXPECT_EQ(app.fake.tray_tooltip(), *step.tooltip);
        }
    }
}

TEST(SwitchLanguage, puts_the_tooltip_of_an_error_icon_in_the_new_language_and_keeps_the_image) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");
    set_tray_start_look(app);
    set_tray_status(app, "error", 3);
    // Forgets the icon call made by the error status, so any call found later comes from the
    // language switch.
    app.fake.clear_calls();
    switch_language(app, "fr");
    // The count of 3 is not passed to switch_language, so the status and its count must be
    // remembered for the tooltip to be rebuilt.
    EXPECT_EQ(app.fake.tray_tooltip(), "3 fichiers n'ont pas pu être enregistrés");
    EXPECT_TRUE(app.fake.calls_named("set_tray_icon").empty());
    EXPECT_EQ(app.fake.tray_icon(), bytes(tray_icon_error_png()));
    i18n::set_current_language("en");
}

TEST(TrayStatus, does_nothing_without_a_tray_icon) {
    testing::TempHome home;
    ShellTestApp app;
    app.fake.set_tray_present(false);
    set_tray_status(app, "error", 2);
    // With no icon present the setters are not even tried.
    EXPECT_TRUE(app.fake.calls_named("set_tray_icon").empty());
    EXPECT_TRUE(app.fake.calls_named("set_tray_tooltip").empty());
}

}  // namespace
}  // namespace kestro_vadu::app
