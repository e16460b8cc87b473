/*
 * Handles the panel window's events and supplies the instants that link it to the tray: a focus
 * loss is stamped in last_blur, which the tray's click handler reads.
 */
#include "app/window_events.h"

#include "agent/flags.h"

namespace kestro_vadu::app {

UiInstants make_ui_instants(const base::Clock& clock) {
    const auto now = clock.steady_now();
    // The order follows UiInstants: last_blur first. 10 s lies beyond the 300 ms blur window, 60 s
    // beyond the 250 ms debounce.
    return {std::make_shared<base::Guarded<std::chrono::steady_clock::time_point>>(now - std::chrono::seconds(10)),
            std::make_shared<base::Guarded<std::chrono::steady_clock::time_point>>(now - std::chrono::seconds(60))};
}

bool on_window_event(shell::Shell& shell, std::string_view label, shell::WindowEventKind kind,
                     const SharedInstant& last_blur, const base::Clock& clock) {
    if (label != "main") return false;
    switch (kind) {
        case shell::WindowEventKind::CloseRequested:
            shell.hide(label);
            return true;
        case shell::WindowEventKind::Focused:
            agent::panel_focused().exchange(true);
            shell.set_always_on_top(label, true);
            return false;
        case shell::WindowEventKind::Unfocused:
            // The pairing view must stay up while the user copies the code
            // from the browser.
            if (agent::pairing_mode().load()) return false;
            // Pairing mode returns before this, so a tray click then shows the panel instead of
            // counting as a toggle-off.
            last_blur->with([&](auto& t) { t = clock.steady_now(); });
            shell.hide(label);
            return false;
        case shell::WindowEventKind::Other:
            return false;
    }
    return false;
}

}  // namespace kestro_vadu::app
