#pragma once
// The launcher entry "fr.lumandra.vadu.desktop" in the user's applications
// folder: it names the agent for the desktop (notifications are addressed by
// it) and registers the program as the handler of `lmedit` URLs. Rewritten
// at every start so that it follows the program when it moves.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestro_vadu::app {

inline constexpr const char* kDesktopEntryName = "fr.lumandra.vadu.desktop";

// The entry's text for a program at `exe`; an error for a path that the
// entry's Exec line cannot carry (control characters).
base::Result<std::string> desktop_entry_text(const std::filesystem::path& exe);

// Writes the entry for the running program into `folder` (default: the
// applications folder). Every failure is logged as a warning and ends the
// step; nothing is reported to the caller.
void create_aumid_shortcut(std::optional<std::filesystem::path> folder = std::nullopt,
                           std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace kestro_vadu::app
