#pragma once
// The sync-failure toast: the user learns that a save did not reach the
// server even while the panel is hidden; clicking the toast opens the panel.

#include <string>
#include <string_view>

#include "agent/application.h"

namespace kestro_vadu::toasts {

// Texts in the current language, then a detached thread shows the toast.
// Callable from any thread; returns at once.
void notify_sync_failed(agent::Application& app, std::string_view file_name);

// The body of the toast thread.
void show_sync_failed_toast(agent::Application& app, std::string title, std::string body);

}  // namespace kestro_vadu::toasts
