#pragma once
// Opening a working copy in the application the user associated with its
// type, what the session learns of that application (a display name and the
// process to follow), how long the opening waits for the application to take
// the file, and bringing the file of a live session to the front again.
// Everything here blocks the calling task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/default_app.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// The facility the functions below use: the desktop's unless a test put
// another in place. Returns the previous one.
std::shared_ptr<platform::DefaultApps> set_default_apps(std::shared_ptr<platform::DefaultApps> apps);
std::shared_ptr<platform::DefaultApps> default_apps();

struct OpenedApp {
    std::optional<std::string> app_name;
    std::optional<std::uint32_t> editor_pid;
    bool operator==(const OpenedApp&) const = default;
};

// Whether the file's type has a default application whose program exists.
// A file without an extension has none.
bool default_handler_for(const std::filesystem::path& path);

// Starts the default application with the file. The error is the
// translated "err.open_failed".
base::Result<OpenedApp> open_with_default_app(const std::filesystem::path& path);

// Shows the desktop's application chooser for the file; the chosen
// application gets the file and nothing of it comes back. The error is the
// translated "err.open_picker_failed" with the reason.
base::Result<OpenedApp> open_with_picker(agent::Application& app, const std::filesystem::path& path);

// The last component of an executable's path without its trailing ".exe"
// and then ".EXE" suffixes (each repeated one removed; mixed case stays).
std::string exe_display_name(std::string_view executable);

// The entry's name, trimmed, when it has one, else `exe_display_name` of the
// program; control characters removed in both cases.
std::string app_display_name(const std::optional<std::string>& entry_name, std::string_view executable);

// The text without control characters (C0, DEL, C1): names of other
// programs reach the log, the panel and upload User-Agents.
std::string strip_control_chars(std::string_view text);

// 25 s for office document types (by extension, ASCII case ignored), 5 s
// for everything else.
std::chrono::seconds os_lock_deadline(const std::filesystem::path& path);

// Opens the file again with its default application; a failure is only
// logged.
void reopen_in_default_app(const std::filesystem::path& path);

}  // namespace kestro_vadu::editor
