#pragma once
// Small operations shared by every file transfer: the short texts of refused
// requests, the checks that accept or refuse a transfer, the one lock per
// local file, and the naming and placing of downloads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/files/records.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

// The short text that follows the status in the texts of refused requests:
// the "error" text of a JSON object body up to " in /", else the trimmed body
// cut to 200 code points followed by "…".
std::string error_summary(std::string_view body);

// The status written in parentheses after the first words of an error text
// ("Unlock failed (404): ..."): the digits right after the first "(".
std::optional<std::uint16_t> status_from_error(std::string_view text);

// The one lock of a local file: every task that uploads the file or replaces
// it with the server's version holds it for the whole transfer. Paths with
// the same components share a lock; the registry forgets a lock once nobody
// holds a handle on it.
std::shared_ptr<std::mutex> local_file_lock(const std::filesystem::path& path);

// Checks the record the server answered a whole-file upload with.
base::Result<void> verify_upload(const FileInfo& info, std::uint64_t local_size, std::string_view local_md5);

// Checks a downloaded file on disk; without expectations it reads nothing.
base::Result<void> verify_download(const std::filesystem::path& path, std::optional<std::uint64_t> expected_size,
                                   std::optional<std::string_view> expected_md5);

// 32 hexadecimal digits, trimmed and lower-cased; anything else gives none.
std::optional<std::string> normalize_md5(std::string_view text);

// The id under which the server keeps the file now, else the fallback.
std::string file_info_id(FileInfo info, std::string fallback);

// The name of a person in a version entry: a text, or the first text member
// of "name", "label", "fullname", "full_name", "login".
std::optional<std::string> display_name_of(const nlohmann::json& value);

// The file of a path look-up answer: its "file" member, else the whole body.
// Unreadable answers and records with a blank id give none.
std::optional<FileInfo> parse_file_info(std::string_view body);

// "/path?root=...&path=..." with both values trimmed and form-encoded.
std::string path_lookup_url(std::string_view root_id, std::string_view path);

// ".{name}.download" beside the target, so that the finished download can be
// renamed over the target without leaving its file system (for a name near
// the length limit, the name cut as `base::fit_file_name` does).
std::filesystem::path download_temp_name(const std::filesystem::path& target);

// Puts a finished download (a temporary file in the target's own folder) in
// place of the target by renaming it. The target is replaced whole or, on
// failure, left exactly as it was: it is never written in place, because it
// is the user's working copy. Failure: "Failed to write file: {}".
base::Result<void> move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& target);

// rename(2) of source over target, 0 or the errno. The file it replaces is
// let go on a thread of its own (at once when no thread can be made): its
// last close frees its cached pages and its blocks, a noticeable wait for a
// large file that nobody needs to have.
int rename_over(const std::filesystem::path& source, const std::filesystem::path& target);

// The newest entry of a version list by its "modification", "date" or
// "creation" text (compared as bytes); on ties the later entry wins.
const nlohmann::json* latest_version_entry(std::span<const nlohmann::json> entries);

}  // namespace kestro_vadu::api::files
