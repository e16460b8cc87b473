#pragma once
// Folders and files only their user may read: the data folder and the logs
// name the user's files and hold their edits.

#include <filesystem>

#include "base/result.h"

namespace kestro_vadu::base {

// Creates the folder (and any missing parent) with access for this user
// only, or checks an existing one: it must be a folder owned by this user,
// not a link to one; access for group and others is taken away. Errors:
// "cannot create {path}: {}", "cannot inspect {path}: {}", "{path} is not a
// folder of this user", "cannot make {path} private: {}".
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// True when the path is a folder owned by this user, not a link to one: the
// one rule for every folder the agent writes into.
bool is_own_folder(const std::filesystem::path& folder);

// Creates the file empty when it is missing, and makes it 0600 (new or
// found). Links are not followed. False when it cannot be done.
bool ensure_private_file(const std::filesystem::path& file);

}  // namespace kestro_vadu::base
