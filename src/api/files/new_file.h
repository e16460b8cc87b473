#pragma once
// Creates a new server file from a local file, a name inside a folder, as a
// multipart form to "/file/upload".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/files/records.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

// The form's file part streams exactly the size measured when the file is
// opened; `announced` is the size progress reports against: (0, announced)
// first, (announced, announced) once created. Errors: `auth_headers` texts,
// "Cannot read local file: {}", "File creation failed: {}", "File creation
// failed for \"{name}\" in folder {id} ({status}): {body}", "Failed to read
// creation response: {}", "Failed to parse new file info: {} — body: {}".
base::Result<FileInfo> create_file_multipart(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                             const std::filesystem::path& local_path, std::uint64_t announced,
                                             const ProgressCallback& progress = {});

// The file name as it stands in the form part's Content-Disposition: a
// backslash before each backslash and double quote, and CR and LF written
// %0D and %0A so that the name can never end the header line.
std::string multipart_file_name(std::string_view name);

}  // namespace kestro_vadu::api::files
