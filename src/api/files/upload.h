#pragma once
// Puts the content of a local file onto an existing server file: as a block
// delta for files from 256 KiB on, else (and after any block-mode failure)
// whole in one PUT, checked against what the server then reports. Callers
// hold `local_file_lock` of the local path for the whole call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/http.h"
#include "app/base/clock.h"
#include "app/base/result.h"

namespace kestro_vadu::api::files {

// PUT of the local file to `path` on the upload client, its length measured
// once before sending and sent exactly (a file that changes length while it
// is read aborts the request with a retryable error). Repeats once after a
// token refresh on HTTP 401. Errors: "Failed to read local file: {}",
// `auth_headers` texts, "Upload failed: {}", "Upload failed after refresh: {}".
app::Result<Response> api_put_file(const ApiClient& api, std::string_view path, const std::filesystem::path& local_path,
                                   const ProgressCallback& progress = {});

// The whole file to "/file/{id}/upload", verified by size and MD5 (in the
// answer, else by asking the server), up to three attempts with pauses of
// 400 and 800 ms; a 4xx other than 408 and 429 is final at once. The server's
// id of the file afterwards.
app::Result<std::string> upload_file(const ApiClient& api, std::string_view file_id,
                                     const std::filesystem::path& local_path, const ProgressCallback& progress = {},
                                     const app::Clock& clock = app::system_clock());

// The one road of every upload of an existing file: block mode from 256 KiB
// up to 4 GiB, the whole file otherwise or after a block-mode failure; a whole
// upload answered 404 follows the file to the id its name now has in the
// folder. `task` is a fresh UUID v4 text for each call.
app::Result<std::string> upload_with_block_mode(const ApiClient& api, std::string_view file_id,
                                                std::string_view file_name, std::string_view folder_id,
                                                const std::filesystem::path& local_path, std::string_view task,
                                                const ProgressCallback& progress = {},
                                                const app::Clock& clock = app::system_clock());

}  // namespace kestro_vadu::api::files
