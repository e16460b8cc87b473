#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/files/md5.h"
#include "app/base/log.h"
#include "app/base/text.h"
#include "blockmode/api.h"

namespace kestro_vadu::blockmode {
namespace {

std::optional<std::string> id_of(const std::optional<api::files::FileInfo>& info) {
    if (!info) return std::nullopt;
    return info->id;
}

}  // namespace

app::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                          std::string_view file_name, std::string_view folder_id,
                                                          const std::filesystem::path& local_path,
                                                          std::string_view task,
                                                          const api::ProgressCallback& progress) {
    std::error_code ec;
    const std::uint64_t length = std::filesystem::file_size(local_path, ec);
    if (ec) return app::Error("Cannot read file metadata: " + ec.message());
    if (length >= kBlockModeSizeLimit)
        return app::Error(fmt::format("{} bytes is beyond block mode — use a full transfer", length));

    auto local_hashes = block_md5_list(local_path);
    if (!local_hashes) return std::move(local_hashes).error();
    auto md5_hex = api::files::md5_file_hex(local_path);
    if (!md5_hex) return std::move(md5_hex).error();
    auto md5 = parse_md5_hex(*md5_hex);
    if (!md5) return std::move(md5).error();

    auto outcome = sync_check(api, file_name, *md5_hex, folder_id, task, length);
    if (!outcome) return std::move(outcome).error();

    if (auto* up = std::get_if<UpToDate>(&*outcome)) {
        app::log::debug(kApiLogTarget, "[BLOCK] File already up to date, no upload needed");
        return id_of(up->file);
    }
    if (auto* delta = std::get_if<Delta>(&*outcome)) {
        app::log::debug(kApiLogTarget, "[BLOCK] Sync needed: {} local blocks, {} remote blocks", local_hashes->size(),
                        delta->hashes.size());
        auto body = plan_block_upload(api, delta->file_id, *local_hashes, delta->hashes, local_path, *md5, length);
        if (!body) return std::move(body).error();
        app::log::debug(kApiLogTarget, "[BLOCK] Uploading {} bytes of block data", body->size());
        auto info = upload_blocks(api, task, std::move(*body), progress);
        if (!info) return std::move(info).error();
        return std::optional<std::string>(info->id);
    }
    if (auto* resume = std::get_if<Resume>(&*outcome)) {
        app::log::debug(kApiLogTarget, "[BLOCK] Resuming upload from offset {} for task {}", resume->offset, task);
        auto server_hashes = fetch_master_hashes(api, file_id);
        if (!server_hashes) return std::move(server_hashes).error();
        // The body is built again exactly as before (the encoding is
        // deterministic), and only its unsent tail goes out.
        auto body = plan_block_upload(api, file_id, *local_hashes, *server_hashes, local_path, *md5, length);
        if (!body) return std::move(body).error();
        if (body->size() <= resume->offset) {
            app::log::debug(kApiLogTarget, "[BLOCK] Resume offset {} >= body size {}, upload already complete",
                            resume->offset, body->size());
            return std::optional<std::string>();
        }
        app::log::debug(kApiLogTarget, "[BLOCK] Sending {} bytes (resuming from offset {})",
                        body->size() - resume->offset, resume->offset);
        Bytes tail(body->begin() + static_cast<std::ptrdiff_t>(resume->offset), body->end());
        body->clear();
        body->shrink_to_fit();
        auto info = upload_blocks(api, task, std::move(tail), progress);
        if (!info) return std::move(info).error();
        return std::optional<std::string>(info->id);
    }
    app::log::debug(kApiLogTarget, "[BLOCK] File not found on server, falling back to full upload");
    return app::Error("File not found on server — use full upload");
}

}  // namespace kestro_vadu::blockmode
