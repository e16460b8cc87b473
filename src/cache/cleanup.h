#pragma once
// The once-per-start cleanup of the data folder: file-id folders unused for
// more than a week, host folders left with nothing in use, and set-aside
// copies older than 30 days.

#include <chrono>
#include <filesystem>
#include <span>

#include "base/clock.h"

namespace kestro_vadu::cache {

inline constexpr std::chrono::seconds kCacheFolderMaxAge{604'800};
inline constexpr std::chrono::seconds kSetAsideMaxAge{2'592'000};

// The working copies of the sessions taken out of the registry at this start
// are passed in: their folders count as in use.
void startup_cleanup(std::span<const std::filesystem::path> stale_local_paths,
                     const base::Clock& clock = base::system_clock());

// True when the path's last-write time (links followed) lies more than a week
// before now; false when it cannot be read.
bool older_than_a_week(std::chrono::system_clock::time_point now, const std::filesystem::path& path);

}  // namespace kestro_vadu::cache
