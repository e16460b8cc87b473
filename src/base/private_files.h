#pragma once
// Folders and files only their user may read: the data folder and the logs
// name the user's files and hold their edits.

#include <filesystem>

namespace kestro_vadu::base {

// Creates the folder and its missing parents; the folder itself (new or
// found) is made 0700 when it is this user's. False when it cannot be made.
bool ensure_private_folder(const std::filesystem::path& folder);

// Creates the file empty when it is missing, and makes it 0600 (new or
// found). Links are not followed. False when it cannot be done.
bool ensure_private_file(const std::filesystem::path& file);

}  // namespace kestro_vadu::base
