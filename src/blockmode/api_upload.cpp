#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/md5.h"
#include "base/text.h"
#include "blockmode/api.h"

namespace kestro_vadu::blockmode {
namespace {

std::optional<std::string> id_of(const std::optional<api::files::FileInfo>& info) {
    if (!info) return std::nullopt;
    return info->id;
}

// What a block upload needs of the local file before it asks the server.
struct LocalFile {
    std::uint64_t size = 0;
    std::vector<std::string> block_hashes;
    std::string md5_hex;
    Md5Bytes md5{};
};

base::Result<LocalFile> read_local_file(const std::filesystem::path& local_path) {
    std::error_code ec;
    LocalFile f;
    f.size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Cannot read file metadata: " + ec.message());
    if (f.size >= kBlockModeSizeLimit)
        return base::Error(fmt::format("{} bytes is beyond block mode — use a full transfer", f.size));
    auto hashes = block_md5_list(local_path);
    if (!hashes) return std::move(hashes).error();
    f.block_hashes = std::move(*hashes);
    auto md5_hex = base::md5_file_hex(local_path);
    if (!md5_hex) return std::move(md5_hex).error();
    f.md5_hex = std::move(*md5_hex);
    auto md5 = parse_md5_hex(f.md5_hex);
    if (!md5) return std::move(md5).error();
    f.md5 = *md5;
    return f;
}

}  // namespace

base::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                           std::string_view file_name, std::string_view folder_id,
                                                           const std::filesystem::path& local_path,
                                                           std::string_view task,
                                                           const api::ProgressCallback& progress) {
    auto local = read_local_file(local_path);
    if (!local) return std::move(local).error();
    const std::uint64_t length = local->size;
    const auto& local_hashes = local->block_hashes;
    const auto& md5 = local->md5;

    auto outcome = sync_check(api, file_name, local->md5_hex, folder_id, task, length);
    if (!outcome) return std::move(outcome).error();

    if (auto* up = std::get_if<UpToDate>(&*outcome)) {
        base::log::debug(kApiLogTarget, "[BLOCK] File already up to date, no upload needed");
        return id_of(up->file);
    }
    if (auto* delta = std::get_if<Delta>(&*outcome)) {
        base::log::debug(kApiLogTarget, "[BLOCK] Sync needed: {} local blocks, {} remote blocks", local_hashes.size(),
                         delta->hashes.size());
        auto body = plan_block_upload(api, delta->file_id, local_hashes, delta->hashes, local_path, md5, length);
        if (!body) return std::move(body).error();
        base::log::debug(kApiLogTarget, "[BLOCK] Uploading {} bytes of block data", body->size());
        auto info = upload_blocks(api, task, std::move(*body), progress);
        if (!info) return std::move(info).error();
        return std::optional<std::string>(info->id);
    }
    if (auto* resume = std::get_if<Resume>(&*outcome)) {
        base::log::debug(kApiLogTarget, "[BLOCK] Resuming upload from offset {} for task {}", resume->offset, task);
        auto server_hashes = fetch_master_hashes(api, file_id);
        if (!server_hashes) return std::move(server_hashes).error();
        // The body is built again exactly as before (the encoding is
        // deterministic), and only its unsent tail goes out.
        auto body = plan_block_upload(api, file_id, local_hashes, *server_hashes, local_path, md5, length);
        if (!body) return std::move(body).error();
        if (body->size() <= resume->offset) {
            base::log::debug(kApiLogTarget, "[BLOCK] Resume offset {} >= body size {}, upload already complete",
                             resume->offset, body->size());
            return std::optional<std::string>();
        }
        base::log::debug(kApiLogTarget, "[BLOCK] Sending {} bytes (resuming from offset {})",
                         body->size() - resume->offset, resume->offset);
        Bytes tail(body->begin() + static_cast<std::ptrdiff_t>(resume->offset), body->end());
        body->clear();
        body->shrink_to_fit();
        auto info = upload_blocks(api, task, std::move(tail), progress);
        if (!info) return std::move(info).error();
        return std::optional<std::string>(info->id);
    }
    base::log::debug(kApiLogTarget, "[BLOCK] File not found on server, falling back to full upload");
    return base::Error("File not found on server — use full upload");
}

base::Result<api::files::FileInfo> block_mode_create(const api::ApiClient& api, std::string_view name,
                                                     std::string_view folder_id,
                                                     const std::filesystem::path& local_path, std::string_view task,
                                                     const api::ProgressCallback& progress) {
    auto local = read_local_file(local_path);
    if (!local) return std::move(local).error();
    const std::uint64_t size = local->size;
    const auto& local_hashes = local->block_hashes;
    const auto& md5 = local->md5;

    auto outcome = sync_check(api, name, local->md5_hex, folder_id, task, size);
    if (!outcome) return std::move(outcome).error();
    base::Result<Bytes> body = base::Error("");
    if (auto* up = std::get_if<UpToDate>(&*outcome)) {
        if (up->file) return std::move(*up->file);
        return base::Error("sync/check returned 200 without file metadata");
    } else if (std::holds_alternative<NotFound>(*outcome)) {
        body = plan_new_file_upload(folder_id, name, local_hashes, local_path, size, md5);
    } else if (std::holds_alternative<Delta>(*outcome)) {
        // The folder already holds a file of that name: a delta against it
        // would write the new file over it. The form, which the server
        // refuses for a taken name, decides instead.
        return base::Error(fmt::format("A file named \"{}\" already exists in folder {}", name, folder_id));
    } else {
        return base::Error("Resuming a new-file block upload is not supported without cached request data");
    }
    if (!body) return std::move(body).error();
    return upload_blocks(api, task, std::move(*body), progress);
}

}  // namespace kestro_vadu::blockmode
