/*
 * Refreshes a local copy by a block delta when the conditions for one hold, and otherwise, or when
 * the delta fails, by downloading the whole file. A delta failure is only logged; the caller then
 * gets the whole-file result.
 */
#include "transfer/download.h"

#include <system_error>

#include "api/files/download.h"
#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "blockmode/api.h"

namespace kestro_vadu::transfer {

using api::files::kFilesLogTarget;

base::Result<void> download_file(const api::ApiClient& api, std::string_view file_id,
                                 const std::filesystem::path& local_path, std::optional<std::uint64_t> expected_size,
                                 std::optional<std::string_view> expected_md5, const api::ProgressCallback& progress,
                                 const base::Clock& clock) {
    std::error_code ec;
    auto local_size = std::filesystem::file_size(local_path, ec);
    std::optional<std::string> md5 = expected_md5 ? api::files::normalize_md5(*expected_md5) : std::nullopt;
    // ec is needed beside the size: for a missing file file_size returns the largest value, which
    // would pass the limit. Without an expected size or a usable MD5 the delta is skipped too. A
    // copy of 262,143 bytes goes whole, one of 262,144 tries blocks.
    if (!ec && expected_size && md5 && local_size >= kBlockDownloadMinLocalSize) {
        base::log::debug(kFilesLogTarget, "[DOWNLOAD] Trying block mode delta for {}", file_id);
        auto blocks = blockmode::download_blocks(api, file_id, local_path, *expected_size, *md5, progress);
        if (blocks) return {};
        base::log::warn(kFilesLogTarget, "[DOWNLOAD] Block mode failed for {}, falling back to full download: {}",
                        file_id, blocks.error().text);
    }

    return api::files::download_whole_file(api, file_id, local_path, expected_size, expected_md5, progress, clock);
}

}  // namespace kestro_vadu::transfer
