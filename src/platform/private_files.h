#pragma once
// Files and folders that only this user may reach. Dumps, their compressed
// copies and the compressed logs hold the agent's memory and what it did;
// in a folder other users can write to (the temporary folder), a name made
// ready by someone else must never be followed or reused.

#include <filesystem>

#include "base/private_files.h"
#include "base/result.h"

namespace kestro_vadu::platform {

// The folder made or checked as base::ensure_private_folder does: one rule
// for the data folder, the logs and the private folders of other modules.
inline base::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    return base::ensure_private_folder(dir);
}

// Creates a new file for writing, readable and writable by this user only.
// Any entry already at the path, a link included, makes it fail with EEXIST:
// nothing is followed or overwritten. Returns the open descriptor (close-on-
// exec), or -1 with errno set.
int create_private_file(const std::filesystem::path& path);

}  // namespace kestro_vadu::platform
