/*
 * Replaces the content of a server file and returns a file id or an error. A large enough file is
 * tried as blocks first; an error there leads to the whole upload, which can reuse the hash the
 * block attempt left in `digest`. If the whole upload ends in 404, the file is looked up by name
 * in its folder and sent once more to the id found.
 */
#include "transfer/upload.h"

#include <system_error>

#include "api/files/file_helpers.h"
#include "api/files/metadata.h"
#include "api/files/transfer_support.h"
#include "api/files/upload.h"
#include "base/log.h"
#include "base/text.h"
#include "blockmode/api.h"

namespace kestro_vadu::transfer {

using api::files::kFilesLogTarget;

base::Result<std::string> upload_with_block_mode(const api::ApiClient& api, std::string_view file_id,
                                                 std::string_view file_name, std::string_view folder_id,
                                                 const std::filesystem::path& local_path, std::string_view task,
                                                 const api::ProgressCallback& progress, const base::Clock& clock) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Cannot read file metadata: " + ec.message());

    // The whole-file MD5 of a block attempt serves the whole upload after it
    // while the file keeps the stamp it had when hashing began.
    std::shared_ptr<api::files::PendingMd5> digest;
    // Below the minimum `digest` stays null, and the whole upload is called with it that way.
    if (size >= blockmode::kBlockModeMinSize) {
        base::log::debug(kFilesLogTarget, "[UPLOAD] {} ({} bytes) — trying block mode", file_name, size);
        auto blocks =
            blockmode::block_mode_upload(api, file_id, file_name, folder_id, local_path, task, progress, digest);
        if (blocks) {
            // A missing or blank text in a successful answer counts as no new id, and the caller
            // gets back the id it passed in.
            if (*blocks && !base::trim(**blocks).empty()) return std::move(**blocks);
            return std::string(file_id);
        }
        base::log::warn(kFilesLogTarget, "[UPLOAD] Block mode failed for {}, falling back to full upload: {}",
                        file_name, blocks.error().text);
    }

    // Progress starts again from zero, as a failed block attempt may already have moved it.
    if (progress) progress(0, size);
    auto result = api::files::upload_file(api, file_id, local_path, progress, clock, digest);
    // The status is read back out of the error's text, so the wording `upload_file` gives its
    // errors must stay readable to `status_from_error`.
    if (!result && api::files::status_from_error(result.error().text) == std::optional<std::uint16_t>(404)) {
        auto found = api::files::find_in_folder(api, folder_id, file_name);
        // The same id would only repeat the request that just failed. When the lookup fails or
        // finds that id, the first 404 error is what the caller gets.
        if (found && found->id != file_id) {
            base::log::info(kFilesLogTarget, "[UPLOAD] {} no longer answers — sending \"{}\" to {}, its id now",
                            file_id, file_name, found->id);
            result = api::files::upload_file(api, found->id, local_path, progress, clock, digest);
        }
    }
    if (result && progress) progress(size, size);
    return result;
}

}  // namespace kestro_vadu::transfer
