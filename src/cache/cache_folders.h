#pragma once
// Per-file cache folders under the data folder ({host}/{file id}/{file name}),
// their synced-hash marker, the set-aside copies kept under "backups" before a
// cached copy is overwritten, the take-over of an identical copy from another
// file-id folder of the same host, and the removal of a cache folder.
//
// Host, file id and file name are each used as exactly one path component; a
// value that could leave the data folder (see is_valid_path_component) is
// refused and nothing is created, copied, moved or removed for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::cache {

inline constexpr const char* kSyncedMarkerName = ".kestro-synced";
inline constexpr const char* kBackupsFolderName = "backups";
// strftime pattern of a set-aside copy's name: 14:30:05 gives 14h3005.
inline constexpr const char* kBackupTimeFormat = "%Y-%m-%d %Hh%M%S";

// data_dir()/{host}/{file id}; creates nothing beyond the data folder.
base::Result<std::filesystem::path> cache_dir(std::string_view host, std::string_view file_id);

// The working copy's path; creates the cache folder (a failure is ignored).
base::Result<std::filesystem::path> cache_file_path(std::string_view host, std::string_view file_id,
                                                    std::string_view file_name);

// The trimmed content of the marker beside the cached file; none when it is
// missing, unreadable or blank.
std::optional<std::string> read_synced_marker(const std::filesystem::path& cached_file);

// Records the trimmed hash in the marker beside the cached file when that
// file's folder exists.
void write_synced_marker(const std::filesystem::path& cached_file, std::string_view hash);

// Copies the cached file to backups/{host}/{file id}/"{local time} {name}"
// and gives the copy the current time as its last-write time.
base::Result<std::filesystem::path> backup_copy(std::string_view host, std::string_view file_id,
                                                const std::filesystem::path& cached_file,
                                                const base::Clock& clock = base::system_clock());

// Moves an identical copy of the server's file (same name, size and MD5)
// from another file-id folder of the host, one that no registry entry works
// in, into this file's cache folder. None when there is no such copy or the
// target already exists.
std::optional<std::filesystem::path> adopt_cached_copy(std::string_view host, std::string_view file_id,
                                                       std::string_view file_name, std::uint64_t size,
                                                       std::string_view server_hash,
                                                       const base::Clock& clock = base::system_clock());

// Removes the cache folder with its content (a symbolic link in its place is
// removed, never followed).
void clean_cache(std::string_view host, std::string_view file_id);

// Cleans the cache folder unless a live session or a registry entry works
// there; true when it was handed to clean_cache.
bool clean_leftover_cache(std::string_view host, std::string_view file_id,
                          std::span<const std::filesystem::path> live_local_paths,
                          const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::cache
