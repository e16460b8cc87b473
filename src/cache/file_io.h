#pragma once
// File-system helpers shared by the local store: whole-file reads that tell a
// missing file from an unreadable one, flushed writes, path comparison by
// components, and the rule that keeps names from a server or a request inside
// the data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace kestro_vadu::cache {

inline constexpr std::string_view kLogTarget = "kestro_vadu_lib::cache";

// The whole file as UTF-8 text; none when the file (or its folder) does not
// exist; an error for any other failure, including text that is not UTF-8.
base::Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

// Writes the bytes into a new file (0600) at the path, flushes them to the
// disk and closes it. A plain file at the path is replaced; anything else
// there (a symbolic link) is an error, never followed.
base::Result<void> write_flushed(const std::filesystem::path& path, std::string_view content);

// Creates a new file (0600) at the path for writing, as write_flushed does:
// a plain file there is replaced, anything else makes it fail. Returns the
// descriptor (close-on-exec).
base::Result<int> create_replacing(const std::filesystem::path& path);

// A name used as exactly one path component below the data folder: not empty,
// not "." or "..", without "/", "\", ":" and without control characters. The
// host, the file id and the file name of every cache path obey it, so that no
// name from a server or a request can reach outside the data folder.
bool is_valid_path_component(std::string_view name);

// The error "invalid {what} {quoted name}" when the name breaks that rule.
base::Result<void> check_path_component(std::string_view what, std::string_view name);

// The text in double quotes with quotes, backslashes and control characters
// escaped, the way a name is shown inside an error text.
std::string quoted(std::string_view text);

// Paths compared component by component: repeated separators, "." components
// and a trailing separator make no difference; ".." is not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the path is the folder itself or lies below it, by components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Renames without ever replacing an existing entry at the target (the target
// existing gives errc::file_exists).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a file-system entry of any kind, a dangling link included, exists
// at the path.
bool entry_exists(const std::filesystem::path& path);

// True when the path is a folder itself, not a symbolic link to one.
bool is_real_directory(const std::filesystem::path& path);

}  // namespace kestro_vadu::cache
