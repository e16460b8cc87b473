#pragma once
// Per-user folders the agent keeps its files in.

#include <filesystem>
#include <optional>

namespace kestro_vadu::platform {

// The per-user folder for application data that is local to this machine
// ($XDG_DATA_HOME, else ~/.local/share); none when no home can be found.
std::optional<std::filesystem::path> local_app_data_folder();

// The per-user folder for configuration ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> config_folder();

// The folder that holds the user's application launchers (.desktop files).
std::optional<std::filesystem::path> applications_folder();

// The folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();

}  // namespace kestro_vadu::platform
