#pragma once
// Where the agent's program lies and where an installation of it would put
// it: the updater replaces only an installed copy.

#include <filesystem>
#include <optional>
#include <vector>

namespace kestro_vadu::platform {

// The full path of the running executable; none when it cannot be had.
std::optional<std::filesystem::path> executable_path();

// The folders below which the agent's installer puts its program folder, in
// a fixed order: the user's data home ($XDG_DATA_HOME, else ~/.local/share;
// left out when no home can be found), then /opt and /usr/lib.
std::vector<std::filesystem::path> installation_base_folders();

}  // namespace kestro_vadu::platform
