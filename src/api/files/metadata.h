#pragma once
// What the server knows about a file or a folder: the file by its id, whether
// an id is gone, a file by its name in a folder, the file behind an id that
// may have moved, and a folder by its id. Every request goes through the
// account's client (bearer token, no-cache headers, one repeat after a token
// refresh on HTTP 401). The calls block; run them from a task.

#include <optional>
#include <string_view>

#include "api/client.h"
#include "api/files/records.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

// GET "/file/{id}?latest=true&lm_vadu_ts={ms}" (the timestamp defeats caches
// between the agent and the server). Errors: the client's texts, "Get file
// info failed ({status}): {summary}", "Failed to parse file info: {} — body: {}".
base::Result<FileInfo> get_file_info(const ApiClient& api, std::string_view file_id,
                                     const base::Clock& clock = base::system_clock());

// Only an explicit 404 says yes: an unreachable server, an expired token or
// a 500 never mark a file as gone.
bool file_is_gone(const ApiClient& api, std::string_view file_id);

// The file of that name (ASCII letter case aside) in the folder, through the
// path look-up; none on any failure or when the names differ.
std::optional<FileInfo> find_in_folder(const ApiClient& api, std::string_view folder_id, std::string_view name);

// The file behind an id that may no longer answer: the id's own record, or,
// once the server said 404 for it, the file of that name in its folder.
// Otherwise the error of the first request.
base::Result<FileInfo> resolve_moved_file(const ApiClient& api, std::string_view file_id, std::string_view folder_id,
                                          std::string_view name, const base::Clock& clock = base::system_clock());

// GET "/folder/{id}". Errors: the client's texts, "Get folder info failed
// ({status}): {summary}", "Failed to parse folder info: {} — body: {}".
base::Result<FolderInfo> get_folder_info(const ApiClient& api, std::string_view folder_id);

}  // namespace kestro_vadu::api::files
