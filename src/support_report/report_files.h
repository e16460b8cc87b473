#pragma once
// The files that support reports and crash-dump uploads send, as they lie in
// the data folder: the crash dumps in "Dumps" (written by the dump service,
// pruned at every start), the daily log files in "logs" and the session
// registry. Plain blocking functions without state; none of them logs, and
// listing or deletion failures count as nothing found or nothing deleted.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace kestro_vadu::support_report {

inline constexpr const char* kDumpsFolderName = "Dumps";
inline constexpr const char* kLogsFolderName = "logs";
inline constexpr const char* kRegistryFileName = "active_sessions.json";

// Dumps older than this are deleted at start-up (strictly older: a dump of
// exactly this age stays), and then all but the newest kKeptDumps.
inline constexpr std::chrono::seconds kMaxDumpAge{604'800};
inline constexpr std::size_t kKeptDumps = 10;

// A listed folder entry: its path and the last-write time the listing gave.
using ListedEntry = std::pair<std::filesystem::path, std::filesystem::file_time_type>;

// Whether a file name has exactly this extension: the text after its last
// dot, compared byte for byte. A name without a dot, or whose only dot is
// its first character, has none.
bool has_extension(std::string_view name, std::string_view extension);

// The entries of a listing whose names have the extension "dmp" (or "log"),
// in listing order. Entries the listing reports as errors, and entries whose
// time cannot be read, are skipped; sub-folders are not entered, and a
// sub-folder with a matching name is listed like a file.
std::vector<ListedEntry> collect_dump_entries(std::filesystem::directory_iterator listing);
std::vector<ListedEntry> collect_log_entries(std::filesystem::directory_iterator listing);

// "Dumps" in the data folder, created (with the data folder and any other
// missing parent) when missing; the dumps hold the agent's memory, so a new
// folder is private to the user. A failure to create it is ignored.
std::filesystem::path dumps_dir();

// The dumps waiting in dumps_dir(), oldest first (equal times keep the
// listing's order); empty when there are none or the folder cannot be read.
std::vector<std::filesystem::path> pending_dumps();

// The log file of "logs" written last (among equal times, the one listed
// first); none without log files. The folder is not created.
std::optional<std::filesystem::path> newest_log_file();

// Deletes the dumps more than kMaxDumpAge older than the clock's present
// (read once), then all but the kKeptDumps newest. A dump whose time cannot
// be read, or lies in the future, survives the age step; every failure is
// ignored.
void prune_old_dumps(const base::Clock& clock = base::system_clock());

// What a support report sends: every log file in listing order, then the
// session registry when it exists. Possibly empty.
std::vector<std::filesystem::path> report_files();

// Deletes the file (never a folder); any failure is ignored.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace kestro_vadu::support_report
