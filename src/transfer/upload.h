#pragma once
// Puts the content of a local file onto an existing server file: as a block
// delta for files from 256 KiB on, else (and after any block-mode failure)
// whole in one PUT, checked against what the server then reports. Callers
// hold `local_file_lock` of the local path for the whole call.

#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::transfer {

// The one road of every upload of an existing file: block mode from 256 KiB
// up to 4 GiB, the whole file otherwise or after a block-mode failure; a whole
// upload answered 404 follows the file to the id its name now has in the
// folder. `task` is a fresh UUID v4 text for each call.
base::Result<std::string> upload_with_block_mode(const api::ApiClient& api, std::string_view file_id,
                                                 std::string_view file_name, std::string_view folder_id,
                                                 const std::filesystem::path& local_path, std::string_view task,
                                                 const api::ProgressCallback& progress = {},
                                                 const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::transfer
