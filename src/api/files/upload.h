#pragma once
// Puts the whole content of a local file onto an existing server file in one
// PUT, checked against what the server then reports. Callers hold
// `local_file_lock` of the local path for the whole call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/files/local_digest.h"
#include "api/http.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

// PUT of the local file to `path` on the upload client, its length measured
// once before sending and sent exactly (a file that changes length while it
// is read aborts the request with a retryable error). Repeats once after a
// token refresh on HTTP 401. Errors: "Failed to read local file: {}",
// `auth_headers` texts, "Upload failed: {}", "Upload failed after refresh: {}".
base::Result<Response> api_put_file(const ApiClient& api, std::string_view path,
                                    const std::filesystem::path& local_path, const ProgressCallback& progress = {});

// The whole file to "/file/{id}/upload", verified by size and MD5 (in the
// answer, else by asking the server), up to three attempts with pauses of
// 400 and 800 ms; a 4xx other than 408 and 429 is final at once. The server's
// id of the file afterwards. The MD5 is computed while the file is sent
// (or taken from `digest`, a digest already begun, when the file still has
// its stamp); an attempt during which the file changed is never verified
// and is tried again. Errors before sending: "Failed to read local file
// metadata: {}", "Failed to open local file for hash: {}".
base::Result<std::string> upload_file(const ApiClient& api, std::string_view file_id,
                                      const std::filesystem::path& local_path, const ProgressCallback& progress = {},
                                      const base::Clock& clock = base::system_clock(),
                                      std::shared_ptr<PendingMd5> digest = nullptr);

}  // namespace kestro_vadu::api::files
