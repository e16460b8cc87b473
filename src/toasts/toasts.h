#pragma once
// The agent's toasts about saves that did not reach the server: the user
// learns it even while the panel is hidden.
//  - sync failed: an upload was refused; clicking the toast opens the panel.
//  - saved after finish: the application saved a document whose session
//    was already finished (the document stayed open); clicking opens the
//    file again, which sends that save.
// One toast per file and kind: a later one replaces it, and a withdrawal
// takes it back. Requests of one file and kind take effect in the order
// they were made: a toast asked for before its withdrawal never shows after
// it.

#include <functional>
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

// `open_again` runs on the shell's main thread when the user clicks, after
// the panel was asked to show; it must not block.
void notify_saved_after_finish(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                               std::string_view file_name, std::function<void()> open_again);

// A session of the file runs again: the toast, if one is on screen, goes.
void withdraw_saved_after_finish(agent::Application& app, std::string_view platform_host, std::string_view file_id);

}  // namespace kestro_vadu::toasts
