#pragma once
// Brings the server's current content of a file into a local path: first as
// a block delta when a large cached copy is there, else (and after any
// block-mode failure) as a whole-file download streamed into a hidden file
// beside the target, checked, then moved into place; up to three attempts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::transfer {

// Block mode is tried for cached copies from this size on.
inline constexpr std::uint64_t kBlockDownloadMinLocalSize = 262'144;

// `expected_size` is the size the server announced (callers pass none for 0),
// `expected_md5` its MD5 in any letter case, blanks around it allowed. The
// working copy is replaced only by a file that passed the size and MD5
// checks; a failed attempt leaves it as it was and removes the temporary
// file. Progress: (0, total) first, then once per whole percent of each
// attempt's body, then (total, total). Final error: "Download verification
// failed after 3 attempts: {last error}".
base::Result<void> download_file(const api::ApiClient& api, std::string_view file_id,
                                 const std::filesystem::path& local_path, std::optional<std::uint64_t> expected_size,
                                 std::optional<std::string_view> expected_md5,
                                 const api::ProgressCallback& progress = {},
                                 const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::transfer
