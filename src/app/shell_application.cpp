#include "app/shell_application.h"

#include "app/panel.h"

namespace kestro_vadu::app {

void ShellApplication::emit(std::string_view event, const nlohmann::json& payload) {
    if (auto* s = shell()) s->emit(event, payload);
}

void ShellApplication::show_panel() {
    auto* s = shell();
    if (!s) return;
    // Showing the panel makes several queries of the main thread, each of
    // which waits for it: from another thread (the bridge's loop, a deep
    // link) the work is handed to the main thread and not waited for, so a
    // busy window system never holds the caller.
    auto show = [this, s] {
        if (s->has_window("main")) app::show_panel(*s, runtime_, "main");
    };
    if (s->is_main_thread())
        show();
    else
        (void)s->run_on_main_thread(std::move(show));
}

}  // namespace kestro_vadu::app
