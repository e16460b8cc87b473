#pragma once
// Creates a new server file from a local file: a name inside a folder. Files
// from 256 KiB on first try a block upload of the new content; any failure of
// that, and every smaller file, goes as a multipart form to "/file/upload".

#include <filesystem>
#include <string_view>

#include "api/client.h"
#include "api/files/records.h"
#include "base/result.h"

namespace kestro_vadu::transfer {

// The caller holds `local_file_lock` of the local path while it runs. `task`
// is a fresh UUID v4 text. Errors: a name holding CR or LF and "Cannot read
// file metadata: {}" (nothing sent), or those of the multipart form: `auth_headers` texts, "Cannot read
// local file: {}", "File creation failed: {}", "File creation failed for
// \"{name}\" in folder {id} ({status}): {body}", "Failed to read creation
// response: {}", "Failed to parse new file info: {} — body: {}".
base::Result<api::files::FileInfo> create_file(const api::ApiClient& api, std::string_view name,
                                               std::string_view folder_id, const std::filesystem::path& local_path,
                                               std::string_view task, const api::ProgressCallback& progress = {});

}  // namespace kestro_vadu::transfer
