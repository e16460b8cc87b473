/*
 * Sends a local file to the server as a new file in a folder. The name check and the size query
 * come before any request, so either error returns with nothing sent. The size then picks the
 * route, and the multipart form serves both as the way for small files and as the second try after
 * a failed block attempt.
 */
#include "transfer/new_file.h"

#include <system_error>

#include "api/files/new_file.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "blockmode/api.h"

namespace kestro_vadu::transfer {

using api::files::kFilesLogTarget;

base::Result<api::files::FileInfo> create_file(const api::ApiClient& api, std::string_view name,
                                               std::string_view folder_id, const std::filesystem::path& local_path,
                                               std::string_view task, const api::ProgressCallback& progress) {
    // A line break cannot travel in the form's file name, and changing the
    // name would create a file the user did not name.
    if (name.find_first_of("\r\n") != std::string_view::npos)
        return base::Error("The file name holds a line break, which the server cannot take");
    // With an error code passed in, `file_size` reports a missing or unreadable file through `ec`
    // instead of throwing.
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Cannot read file metadata: " + ec.message());
    if (size >= blockmode::kBlockModeMinSize) {
        base::log::debug(kFilesLogTarget, "[UPLOAD] {} ({} bytes) — trying block mode for new target", name, size);
        auto created = blockmode::block_mode_create(api, name, folder_id, local_path, task, progress);
        // Only success returns here; a block error is logged and dropped, so the caller sees the
        // multipart result.
        if (created) return created;
        base::log::warn(kFilesLogTarget,
                        "[UPLOAD] Block mode failed for new file {}, falling back to multipart upload: {}", name,
                        created.error().text);
    }
    return api::files::create_file_multipart(api, name, folder_id, local_path, size, progress);
}

}  // namespace kestro_vadu::transfer
