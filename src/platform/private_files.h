#pragma once
// Files and folders that only this user may reach. Dumps, their compressed
// copies and the compressed logs hold the agent's memory and what it did;
// in a folder other users can write to (the temporary folder), a name made
// ready by someone else must never be followed or reused.

#include <cstddef>
#include <filesystem>

#include "base/private_files.h"
#include "base/result.h"

namespace kestro_vadu::platform {

// The folder made or checked as base::ensure_private_folder does: one rule
// for the data folder, the logs and the private folders of other modules.
inline base::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    return base::ensure_private_folder(dir);
}

// The private folder for the agent's short-lived files that a later start
// must find again by its name (the single instance's socket): the first of
//   "kestro-vadu" in $XDG_RUNTIME_DIR, when that is a folder of this user's
//   alone (as the system makes it),
//   `fallback` (a folder of the private data folder),
// that can be made or checked as ensure_private_dir does and whose path is at
// most `max_length` bytes long (a socket's path has a limit of its own).
// Never a folder of the shared temporary folder, whose name another user
// could make first, nor a name drawn at random, which a later start could
// not find. Fails when neither will do.
base::Result<std::filesystem::path> known_private_dir(const std::filesystem::path& fallback,
                                                      std::size_t max_length = 4095);

// The folder for the agent's short-lived files that other users must neither
// reach nor take from it by making it first (the dump socket, the compressed
// copies of a report): known_private_dir's choice, else a new folder of a
// name no one can guess beforehand in the temporary folder, else in /tmp
// (left behind empty), whose path is at most `max_length` bytes long. Fails
// only when none can be had.
base::Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& fallback,
                                                     std::size_t max_length = 4095);

// Creates a new file for writing, readable and writable by this user only.
// Any entry already at the path, a link included, makes it fail with EEXIST:
// nothing is followed or overwritten. Returns the open descriptor (close-on-
// exec), or -1 with errno set.
int create_private_file(const std::filesystem::path& path);

}  // namespace kestro_vadu::platform
