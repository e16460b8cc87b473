#pragma once
// The tray icon "main": its menu, the language switch, the menu and click
// handlers, and the status the front end reports through set_tray_status.

#include <cstdint>
#include <string_view>

#include "agent/application.h"
#include "app/window_events.h"
#include "base/clock.h"
#include "base/result.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kProductLine = "Kestro Vadu 1.0.0";

// The menu in the current language, with the crash-report check mark from
// the settings and the language check marks from the current language.
base::Result<shell::Menu> build_tray_menu(agent::Application& app);

// Stores the language, switches the message table, rebuilds the menu and
// tells every window ("language-changed").
void switch_language(agent::Application& app, std::string_view code);

void on_tray_menu_event(agent::Application& app, std::string_view item_id);

// A left click shows the panel, unless it comes within 250 ms of the last
// handled click (debounce) or within 300 ms of the panel losing the focus
// (that click closed the panel).
void on_tray_icon_event(agent::Application& app, const shell::TrayIconEvent& event,
                        const SharedInstant& last_tray_click, const SharedInstant& last_blur, const base::Clock& clock);

// The product line as the tooltip; the icon keeps the configuration's
// image, the normal one. Remembered as what the icon shows.
void set_tray_start_look(agent::Application& app);

// "error" (with the number of files that failed), "offline", or anything
// else for the normal icon. Only the image and the tooltip that differ from
// what the icon shows are set.
void set_tray_status(agent::Application& app, std::string_view status, std::uint32_t count);

}  // namespace kestro_vadu::app
