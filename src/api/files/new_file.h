#pragma once
// Creates a new server file from a local file: a name inside a folder. Files
// from 256 KiB on first try a block upload of the new content; any failure of
// that, and every smaller file, goes as a multipart form to "/file/upload".

#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/files/records.h"
#include "app/base/result.h"

namespace kestro_vadu::api::files {

// The caller holds `local_file_lock` of the local path while it runs. `task`
// is a fresh UUID v4 text. Errors: "Cannot read file metadata: {}" (nothing
// sent), or those of the multipart form: `auth_headers` texts, "Cannot read
// local file: {}", "File creation failed: {}", "File creation failed for
// \"{name}\" in folder {id} ({status}): {body}", "Failed to read creation
// response: {}", "Failed to parse new file info: {} — body: {}".
app::Result<FileInfo> create_file(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                  const std::filesystem::path& local_path, std::string_view task,
                                  const ProgressCallback& progress = {});

// The file name as it stands in the form part's Content-Disposition: a
// backslash before each backslash and double quote, and CR and LF written
// %0D and %0A so that the name can never end the header line.
std::string multipart_file_name(std::string_view name);

}  // namespace kestro_vadu::api::files
