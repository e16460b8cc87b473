#pragma once
// Where the agent keeps its files: "Kestro Vadu" in the per-user data folder,
// moved there from the previous product's "Lumandra Vadu" when needed.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestro_vadu::cache {

inline constexpr const char* kDataFolderName = "Kestro Vadu";
inline constexpr const char* kLegacyFolderName = "Lumandra Vadu";
// The agent's short-lived files when the runtime folder cannot take them.
// Its capital letter keeps it apart from host folders, which are lower case.
inline constexpr const char* kTempFolderName = "Temp";

// The data folder, after moving the legacy folder into place when only that
// one exists. Never fails and never creates the folder.
std::filesystem::path resolve_data_dir();

// resolve_data_dir, then creates the folder private to this user, or checks
// the one found (see base::ensure_private_folder): a folder of another user,
// a link or a file in its place is refused, since whoever owns the folder
// could read the user's files there or replace the working copies and the
// registry the agent trusts.
base::Result<std::filesystem::path> data_dir();

// "Temp" in the data folder, the fallback of platform::private_temp_dir; an
// empty path when the data folder is refused. Not created here.
std::filesystem::path data_temp_dir();

// A file directly in the data folder (data_dir, then the name).
base::Result<std::filesystem::path> data_file(std::string_view name);

}  // namespace kestro_vadu::cache
