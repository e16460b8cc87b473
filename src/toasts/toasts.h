#pragma once
// The sync-failure toast: the user learns that a save did not reach the
// server even while the panel is hidden; clicking the toast opens the panel.
// One toast per file: a later failure replaces it, and the file's next save
// that reaches the server takes it back. Requests of one file take effect in
// the order they were made: a toast asked for before its withdrawal never
// shows after it.

#include <string>
#include <string_view>

#include "agent/application.h"
#include "shell/shell.h"

namespace kestro_vadu::toasts {

// Texts in the current language, then the toast goes to the shell's main
// thread. Callable from any thread; returns at once.
void notify_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                        std::string_view file_name);

// The file was saved after all: its toast, if one is on screen, goes.
void withdraw_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id);

// Shows the toast now (on the shell's main thread, or a thread that may
// wait for it); a failure is a warning.
void show_sync_failed_toast(agent::Application& app, shell::Notification n);

}  // namespace kestro_vadu::toasts
