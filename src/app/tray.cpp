/*
 * Builds the tray menu from the stored settings and the current language, and turns menu picks and
 * icon clicks into actions on the shell, the settings and the report task. Status reports and the
 * language switch meet in show_status, which compares the wanted look with the record in
 * tray_shown and updates that record as it sets the icon. A click is judged by two shared
 * instants: the last handled click, kept here, and the panel's last focus loss, written by
 * on_window_event.
 */
#include "app/tray.h"

#include <span>
#include <string>

#include "app/embedded_icons.h"
#include "base/log.h"
#include "cache/local_files.h"
#include "i18n/i18n.h"
#include "support_report/triggers.h"

namespace kestro_vadu::app {

namespace {

using shell::MenuItem;

MenuItem item(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.kind = MenuItem::Kind::Item;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
}

// The mark is a snapshot of the value at the time the menu is built.
MenuItem check(std::string id, std::string text, bool checked) {
    MenuItem m = item(std::move(id), std::move(text));
    m.kind = MenuItem::Kind::Check;
    m.checked = checked;
    return m;
}

MenuItem separator() {
    MenuItem m;
    m.kind = MenuItem::Kind::Separator;
    return m;
}

std::string_view button_name(shell::MouseButton b) {
    switch (b) {
        case shell::MouseButton::Left:
            return "Left";
        case shell::MouseButton::Right:
            return "Right";
        case shell::MouseButton::Middle:
            return "Middle";
    }
    // Reached only by a value outside the three enumerators; it gives every path a result.
    return "Left";
}

// status is a view of one of look_of's literals, so it outlives the call; the tooltip is owned
// because its text may be formatted for each report.
struct Look {
    std::string_view status;  // the image's status
    std::span<const std::uint8_t> image;
    std::string tooltip;
};

// Any status other than "error" and "offline" becomes "ok", so the recorded status has three
// possible values. The count matters for "error" alone: 0 and 1 give the singular text, 2 and
// above the plural one with the number.
Look look_of(std::string_view status, std::uint32_t count) {
    if (status == "error")
        return {"error", tray_icon_error_png(),
                count >= 2 ? i18n::tf("tray.tooltip_sync_failed_many", count)
                           : std::string(i18n::t("tray.tooltip_sync_failed_one"))};
    if (status == "offline") return {"offline", tray_icon_offline_png(), std::string(i18n::t("tray.tooltip_offline"))};
    return {"ok", tray_icon_normal_png(), std::string(kProductLine)};
}

// Sets what differs from what the icon shows: the front end reports its
// status at every change of its cards, and a new image is a redraw on the
// desktop's panel.
void show_status(agent::Application& app, shell::Shell& sh, std::string_view status, std::uint32_t count) {
    const Look look = look_of(status, count);
    // Comparison, shell call and record share one with call, so two reports cannot interleave.
    // Code called from here must not use with on tray_shown again.
    app.state().tray_shown->with([&](agent::TrayShown& shown) {
        // An image that cannot be set leaves the old one, and is tried again
        // at the next report.
        if (shown.status != look.status && sh.set_tray_icon(kTrayId, look.image)) shown.status = look.status;
        // Kept even when nothing is redrawn: switch_language needs the latest count to word the
        // tooltip again.
        shown.count = count;
        // Tested apart from the image: going from 3 failed files to 4 keeps the error icon and
        // changes the text alone.
        if (shown.tooltip != look.tooltip) {
            sh.set_tray_tooltip(kTrayId, look.tooltip);
            shown.tooltip = look.tooltip;
        }
    });
}

}  // namespace

// Reads the settings and the language afresh at each call, so a rebuild is enough to bring texts
// and marks up to date. It has no error path of its own.
base::Result<shell::Menu> build_tray_menu(agent::Application& /*app*/) {
    const auto settings = cache::load_settings();
    const auto lang = i18n::current_language();
    MenuItem language = item("language", std::string(i18n::t("tray.language")));
    language.kind = MenuItem::Kind::Submenu;
    // The names are literals rather than translated texts, so each stays readable whichever
    // language is current.
    language.children = {check("lang_fr", "Français", lang == i18n::Language::French),
                         check("lang_en", "English", lang == i18n::Language::English)};
    // The ids are the strings on_tray_menu_event compares, so a change here needs the same change
    // there. "version" is disabled and has no branch in that handler.
    return shell::Menu{
        item("version", std::string(kProductLine), false),
        separator(),
        item("send_report", std::string(i18n::t("tray.send_report"))),
        check("toggle_auto_send_crash", std::string(i18n::t("tray.auto_send")), settings.auto_send_crash_reports),
        std::move(language),
        separator(),
        item("quit", std::string(i18n::t("tray.quit"))),
    };
}

void switch_language(agent::Application& app, std::string_view code) {
    base::log::info(base::log::kCoreTarget, "[I18N] Language switched to '{}'", code);
    cache::save_language_setting(code);
    // Must come before build_tray_menu and show_status, which take their texts from the current
    // language; after them, the tray would keep the previous one.
    i18n::set_current_language(code);
    if (auto* sh = app.shell(); sh && sh->has_tray(kTrayId)) {
        auto menu = build_tray_menu(app);
        if (menu) {
            (void)sh->set_tray_menu(kTrayId, std::move(*menu));
            // A left click belongs to on_tray_icon_event, so the new menu must not open on it.
            sh->set_tray_menu_on_left_click(kTrayId, false);
        } else {
            // The tray keeps its previous menu in this case, and the switch goes on.
            base::log::warn(base::log::kCoreTarget, "[TRAY] Menu rebuild after language switch failed: {}",
                            menu.error().text);
        }
        // The tooltip of an error or offline icon is in the language too.
        const auto shown = app.state().tray_shown->with([](const agent::TrayShown& t) { return t; });
        // shown is a copy, so the lock is already released when show_status takes it again. An
        // empty status is skipped, as look_of would take it for the normal look.
        if (!shown.status.empty()) show_status(app, *sh, shown.status, shown.count);
    }
    // Sent even when there is no tray or the menu could not be rebuilt.
    app.emit("language-changed", nlohmann::json{{"language", code}});
}

void on_tray_menu_event(agent::Application& app, std::string_view item_id) {
    if (item_id == "quit") {
        if (auto* sh = app.shell()) sh->exit(0);
    } else if (item_id == "lang_fr") {
        switch_language(app, "fr");
    } else if (item_id == "lang_en") {
        switch_language(app, "en");
    } else if (item_id == "send_report") {
        support_report::spawn_support_report_task(app);
    } else if (item_id == "toggle_auto_send_crash") {
        // The stored setting decides, not the mark in the menu: a stored true becomes false
        // whatever the menu displays.
        const bool old_value = cache::load_settings().auto_send_crash_reports;
        auto settings = cache::load_settings();
        settings.auto_send_crash_reports = !old_value;
        cache::save_settings(settings);
        base::log::info(base::log::kCoreTarget, "[CRASH] Auto-send {}", old_value ? "disabled" : "enabled");
    }
}

void on_tray_icon_event(agent::Application& app, const shell::TrayIconEvent& event,
                        const SharedInstant& last_tray_click, const SharedInstant& last_blur,
                        const base::Clock& clock) {
    if (event.kind != shell::TrayIconEvent::Kind::Click) return;
    base::log::info(base::log::kCoreTarget, "[TRAY] Click {} {}", button_name(event.button),
                    event.state == shell::ButtonState::Up ? "Up" : "Down");
    // The button's state is not tested: if a Down and an Up both arrive, the debounce drops the
    // second when it follows within 250 ms.
    if (event.button != shell::MouseButton::Left) return;

    const auto now = clock.steady_now();
    // Test and update happen under one lock, so two clicks cannot both pass. A dropped click
    // leaves the instant alone: with clicks at 0, 200 and 260 ms the second is dropped and the
    // third is handled, being 260 ms after the first.
    const bool debounced = last_tray_click->with([&](auto& t) {
        if (now - t < std::chrono::milliseconds(250)) return true;
        t = now;
        return false;
    });
    if (debounced) return;

    auto* sh = app.shell();
    if (!sh || !sh->has_window("main")) return;

    // A click on the tray while the panel is open first takes the focus, which hides the panel and
    // stamps last_blur. If the click arrives 40 ms later, 40 < 300 leaves the panel hidden;
    // without this test the same click would open it again.
    const auto since_blur = clock.steady_now() - last_blur->with([](auto& t) { return t; });
    if (since_blur >= std::chrono::milliseconds(300)) {
        base::log::info(base::log::kCoreTarget, "[WINDOW] Tray clicked — showing the panel");
        app.show_panel();
    } else {
        base::log::info(base::log::kCoreTarget,
                        "[WINDOW] Tray clicked within the blur window — treating as toggle-off");
    }
}

void set_tray_start_look(agent::Application& app) {
    auto* sh = app.shell();
    if (!sh || !sh->has_tray(kTrayId)) return;
    // Tooltip and record equal look_of's normal result, so a first normal report finds no
    // difference and redraws nothing.
    sh->set_tray_tooltip(kTrayId, std::string(kProductLine));
    // The shell built the icon with the configuration's image, the normal one.
    app.state().tray_shown->with([](agent::TrayShown& shown) { shown = {"ok", 0, std::string(kProductLine)}; });
}

void set_tray_status(agent::Application& app, std::string_view status, std::uint32_t count) {
    auto* sh = app.shell();
    // Without a tray the report is dropped unrecorded, so the record does not claim a look that
    // was not set.
    if (!sh || !sh->has_tray(kTrayId)) return;
    show_status(app, *sh, status, count);
}

}  // namespace kestro_vadu::app
