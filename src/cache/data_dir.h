#pragma once
// Where the agent keeps its files: "Kestro Vadu" in the per-user data folder,
// moved there from the previous product's "Lumandra Vadu" when needed.

#include <filesystem>

namespace kestro_vadu::cache {

inline constexpr const char* kDataFolderName = "Kestro Vadu";
inline constexpr const char* kLegacyFolderName = "Lumandra Vadu";

// The data folder, after moving the legacy folder into place when only that
// one exists. Never fails and never creates the folder.
std::filesystem::path resolve_data_dir();

// resolve_data_dir, then creates the folder (a failure is ignored).
std::filesystem::path data_dir();

}  // namespace kestro_vadu::cache
