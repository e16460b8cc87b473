#pragma once
// Files and folders that only this user may reach. Dumps, their compressed
// copies and the compressed logs hold the agent's memory and what it did;
// in a folder other users can write to (the temporary folder), a name made
// ready by someone else must never be followed or reused.

#include <filesystem>

#include "base/result.h"

namespace kestro_vadu::platform {

// Creates the folder (and any missing parent) with access for this user
// only, or checks an existing one: it must be a folder owned by this user,
// not a link to one; access for group and others is taken away. Errors:
// "cannot create {path}: {}", "cannot inspect {path}: {}", "{path} is not a
// folder of this user", "cannot make {path} private: {}".
base::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Creates a new file for writing, readable and writable by this user only.
// Any entry already at the path, a link included, makes it fail with EEXIST:
// nothing is followed or overwritten. Returns the open descriptor (close-on-
// exec), or -1 with errno set.
int create_private_file(const std::filesystem::path& path);

}  // namespace kestro_vadu::platform
