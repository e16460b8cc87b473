#include "app/shell_application.h"

#include "app/panel.h"

namespace kestro_vadu::app {

void ShellApplication::emit(std::string_view event, const nlohmann::json& payload) {
    if (auto* s = shell()) s->emit(event, payload);
}

void ShellApplication::show_panel() {
    if (auto* s = shell(); s && s->has_window("main")) app::show_panel(*s, runtime_, "main");
}

}  // namespace kestro_vadu::app
