#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/metadata.h"
#include "base/log.h"
#include "base/text.h"
#include "blockmode/api.h"

namespace kestro_vadu::blockmode {
namespace {

using api::files::PendingMd5;

static_assert(api::files::kContentBlockSize == kBlockSize &&
                  api::files::kContentBlocksSizeLimit == kBlockModeSizeLimit &&
                  api::files::kContentSubBlockSize == kSubBlockSize,
              "a file's known block MD5s are those of its master blocks, and its sub-blocks theirs");

std::optional<std::string> id_of(const std::optional<api::files::FileInfo>& info) {
    if (!info) return std::nullopt;
    return info->id;
}

// What a block upload needs of the local file before it asks the server:
// its block hashes and whole-file MD5. A file read before (by the save's
// check) and unchanged since is not read again; otherwise the whole-file MD5
// runs on a thread of its own from the start, while the block hashes are
// computed (and, for a large file, the plan made).
struct LocalFile {
    std::uint64_t size = 0;
    std::vector<std::string> block_hashes;
    std::vector<api::files::UnchangedSubBlocks> unchanged;
    std::shared_ptr<PendingMd5> md5;
    bool remembered = false;  // described by an earlier read, not by this one
};

// The sub-blocks of changed blocks that still hold what they held when the
// server's block was last read here: they are the server's sub-blocks at the
// same place whenever the server's block still has the MD5 it had then.
KnownWindows known_windows(const LocalFile& local, std::span<const std::string> server_hashes) {
    KnownWindows known;
    for (const auto& u : local.unchanged) {
        if (u.block >= server_hashes.size() || server_hashes[u.block] != u.md5_before) continue;
        for (std::uint32_t k = 0; k < kSubBlocksPerBlock; ++k)
            if (u.sub_blocks & (1u << k))
                known.emplace(std::uint64_t{u.block} * kBlockSize + std::uint64_t{k} * kSubBlockSize,
                              u.block * kSubBlocksPerBlock + k);
    }
    return known;
}

base::Result<LocalFile> hash_local_file(const std::filesystem::path& local_path) {
    std::error_code ec;
    LocalFile f;
    f.size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Cannot read file metadata: " + ec.message());
    if (f.size >= kBlockModeSizeLimit)
        return base::Error(fmt::format("{} bytes is beyond block mode — use a full transfer", f.size));
    if (auto known = api::files::remembered_content(local_path)) {
        f.size = known->stamp.size;
        f.block_hashes = std::move(known->block_md5s);
        f.unchanged = std::move(known->unchanged_sub_blocks);
        f.md5 = PendingMd5::ready(known->stamp, std::move(known->md5));
        f.remembered = true;
        return f;
    }
    auto md5 = PendingMd5::start(local_path);
    auto hashes = block_md5_list(local_path);
    if (!hashes) return std::move(hashes).error();
    if (!md5) return std::move(md5).error();
    f.block_hashes = std::move(*hashes);
    f.md5 = std::move(*md5);
    return f;
}

struct WholeMd5 {
    std::string hex;
    Md5Bytes bytes{};
};

base::Result<WholeMd5> finish_md5(PendingMd5& pending) {
    auto hex = pending.get();
    if (!hex) return std::move(hex).error();
    auto bytes = parse_md5_hex(*hex);
    if (!bytes) return std::move(bytes).error();
    return WholeMd5{std::move(*hex), *bytes};
}

// Files from this size on are planned while their MD5 is computed: the sync
// check needs the MD5, but the server's block hashes and signatures do not,
// so the scan rides alongside the one pass the protocol makes wait, and a
// file that changed too much to go as blocks starts its whole upload without
// waiting for the MD5 at all.
constexpr std::uint64_t kPlanAheadMinSize = 32ull << 20;

// A plan made ahead that shows more new bytes than fifteen sixteenths of
// the file sends the file whole instead: the block body would save at most
// a sixteenth of the bytes on the wire, while the rest of the block road
// (the scan to its end, the sync check, the server's rebuild from its old
// copy) costs more than those bytes take on a fast link, and on a slow one
// they add at most a fifteenth to the transfer.
constexpr std::uint64_t kWholeFileSixteenths = 15;

std::uint64_t new_bytes_limit_ahead(std::uint64_t size) {
    return std::min(kMaxNewBytes, size / 16 * kWholeFileSixteenths + size % 16 * kWholeFileSixteenths / 16);
}

// A plan made against the server's block hashes before the sync check; it
// serves when the sync check answers with the same hashes.
struct PlanAhead {
    std::vector<std::string> server_hashes;
    BlockPlan plan;
};

// None when nothing could be learnt ahead (the server's hashes or
// signatures could not be had): the sync check then decides as usual. An
// error only when the plan is certain to fail.
base::Result<std::optional<PlanAhead>> plan_ahead(const api::ApiClient& api, std::string_view file_id,
                                                  const LocalFile& local, const std::filesystem::path& local_path) {
    auto server = fetch_master_hashes(api, file_id);
    if (!server || server->empty()) return std::optional<PlanAhead>();
    auto index = signatures_for_upload(api, file_id, local.block_hashes, *server);
    if (!index) return std::optional<PlanAhead>();
    const KnownWindows known = known_windows(local, *server);
    const std::uint64_t limit = new_bytes_limit_ahead(local.size);
    auto plan = diff_upload_blocks(local.block_hashes, *server, local_path, local.size, *index ? &**index : nullptr,
                                   limit, &known);
    if (!plan) return std::move(plan).error();
    if (auto within = check_new_bytes(*plan, limit); !within) return std::move(within).error();
    return std::optional<PlanAhead>(PlanAhead{std::move(*server), std::move(*plan)});
}

// The body for the server's hashes: the plan made ahead when it was made
// against the same hashes, else a new one.
base::Result<BlockBody> body_for(const api::ApiClient& api, std::string_view file_id,
                                 std::span<const std::string> server_hashes, const LocalFile& local,
                                 const std::filesystem::path& local_path, const WholeMd5& md5,
                                 std::optional<PlanAhead>& ahead) {
    if (ahead && std::equal(server_hashes.begin(), server_hashes.end(), ahead->server_hashes.begin(),
                            ahead->server_hashes.end())) {
        auto checked = check_upload_plan(file_id, std::move(ahead->plan));
        ahead.reset();
        if (!checked) return std::move(checked).error();
        return BlockBody::for_existing_file(checked->file_id, md5.bytes, local.size, std::move(checked->plan),
                                            local_path);
    }
    const KnownWindows known = known_windows(local, server_hashes);
    return plan_block_upload_body(api, file_id, local.block_hashes, server_hashes, local_path, md5.bytes, local.size,
                                  &known);
}

// The server checked the rebuilt file against the MD5 before it answered,
// so its block list describes this content while the file stays at this
// version: it gives the block MD5s the save's read left to be learnt, and
// the next save compares them. A colleague's version may land before the
// list is read, so the list is taken only when the file's record read after
// it still carries the MD5 sent and, where both tell, the version count the
// upload's answer gave.
void learn_from_server(const api::ApiClient& api, std::string_view file_id, const api::files::FileInfo& uploaded,
                       const LocalFile& local, const WholeMd5& md5) {
    if (std::none_of(local.block_hashes.begin(), local.block_hashes.end(),
                     [](const std::string& h) { return h.empty(); }))
        return;
    const std::string_view id = base::trim(uploaded.id).empty() ? file_id : std::string_view(uploaded.id);
    auto listed = fetch_master_hashes(api, id);
    if (!listed) return;
    auto now = api::files::get_file_info(api, id);
    if (!now || !now->hash || api::files::normalize_md5(*now->hash) != std::optional<std::string>(md5.hex)) return;
    if (uploaded.nb_versions && now->nb_versions && *uploaded.nb_versions != *now->nb_versions) return;
    api::files::learn_block_md5s(md5.hex, *listed);
}

}  // namespace

base::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                           std::string_view file_name, std::string_view folder_id,
                                                           const std::filesystem::path& local_path,
                                                           std::string_view task,
                                                           const api::ProgressCallback& progress) {
    std::shared_ptr<PendingMd5> unused;
    return block_mode_upload(api, file_id, file_name, folder_id, local_path, task, progress, unused);
}

base::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                           std::string_view file_name, std::string_view folder_id,
                                                           const std::filesystem::path& local_path,
                                                           std::string_view task, const api::ProgressCallback& progress,
                                                           std::shared_ptr<api::files::PendingMd5>& digest) {
    auto local = hash_local_file(local_path);
    if (!local) return std::move(local).error();
    digest = local->md5;
    const std::uint64_t length = local->size;
    const auto& local_hashes = local->block_hashes;

    std::optional<PlanAhead> ahead;
    if (length >= kPlanAheadMinSize) {
        auto planned = plan_ahead(api, file_id, *local, local_path);
        if (!planned) return std::move(planned).error();
        ahead = std::move(*planned);
    }

    auto md5 = finish_md5(*local->md5);
    if (!md5) return std::move(md5).error();
    auto outcome = sync_check(api, file_name, md5->hex, folder_id, task, length);
    if (!outcome) return std::move(outcome).error();

    if (auto* up = std::get_if<UpToDate>(&*outcome)) {
        // The server holds what an earlier read found; a write through a
        // shared mapping since then would show in no stamp, and nothing
        // sent here would tell the server of it: the file is read now.
        if (local->remembered) {
            auto now = api::files::fresh_md5(local_path);
            if (!now || *now != md5->hex) {
                digest.reset();
                return base::Error("The file changed since it was last read");
            }
        }
        base::log::debug(kApiLogTarget, "[BLOCK] File already up to date, no upload needed");
        return id_of(up->file);
    }
    if (auto* delta = std::get_if<Delta>(&*outcome)) {
        base::log::debug(kApiLogTarget, "[BLOCK] Sync needed: {} local blocks, {} remote blocks", local_hashes.size(),
                         delta->hashes.size());
        auto body = body_for(api, delta->file_id, delta->hashes, *local, local_path, *md5, ahead);
        if (!body) return std::move(body).error();
        base::log::debug(kApiLogTarget, "[BLOCK] Uploading {} bytes of block data", body->size());
        auto info = upload_blocks(api, task, *body, 0, progress);
        if (!info) return std::move(info).error();
        learn_from_server(api, file_id, *info, *local, *md5);
        return std::optional<std::string>(info->id);
    }
    if (auto* resume = std::get_if<Resume>(&*outcome)) {
        base::log::debug(kApiLogTarget, "[BLOCK] Resuming upload from offset {} for task {}", resume->offset, task);
        auto server_hashes = fetch_master_hashes(api, file_id);
        if (!server_hashes) return std::move(server_hashes).error();
        // The body is planned again exactly as before (the encoding is
        // deterministic), and only its unsent tail goes out.
        auto body = body_for(api, file_id, *server_hashes, *local, local_path, *md5, ahead);
        if (!body) return std::move(body).error();
        if (body->size() <= resume->offset) {
            base::log::debug(kApiLogTarget, "[BLOCK] Resume offset {} >= body size {}, upload already complete",
                             resume->offset, body->size());
            return std::optional<std::string>();
        }
        base::log::debug(kApiLogTarget, "[BLOCK] Sending {} bytes (resuming from offset {})",
                         body->size() - resume->offset, resume->offset);
        auto info = upload_blocks(api, task, *body, resume->offset, progress);
        if (!info) return std::move(info).error();
        learn_from_server(api, file_id, *info, *local, *md5);
        return std::optional<std::string>(info->id);
    }
    base::log::debug(kApiLogTarget, "[BLOCK] File not found on server, falling back to full upload");
    return base::Error("File not found on server — use full upload");
}

base::Result<api::files::FileInfo> block_mode_create(const api::ApiClient& api, std::string_view name,
                                                     std::string_view folder_id,
                                                     const std::filesystem::path& local_path, std::string_view task,
                                                     const api::ProgressCallback& progress) {
    auto local = hash_local_file(local_path);
    if (!local) return std::move(local).error();
    const std::uint64_t size = local->size;
    auto md5 = finish_md5(*local->md5);
    if (!md5) return std::move(md5).error();

    auto outcome = sync_check(api, name, md5->hex, folder_id, task, size);
    if (!outcome) return std::move(outcome).error();
    base::Result<BlockBody> body = base::Error("");
    if (auto* up = std::get_if<UpToDate>(&*outcome)) {
        if (up->file) return std::move(*up->file);
        return base::Error("sync/check returned 200 without file metadata");
    } else if (std::holds_alternative<NotFound>(*outcome)) {
        auto planned = plan_new_file(folder_id, local->block_hashes, local_path, size);
        if (!planned) return std::move(planned).error();
        body =
            BlockBody::for_new_file(planned->folder_id, name, md5->bytes, size, std::move(planned->plan), local_path);
    } else if (std::holds_alternative<Delta>(*outcome)) {
        // The folder already holds a file of that name: a delta against it
        // would write the new file over it. The form, which the server
        // refuses for a taken name, decides instead.
        return base::Error(fmt::format("A file named \"{}\" already exists in folder {}", name, folder_id));
    } else {
        return base::Error("Resuming a new-file block upload is not supported without cached request data");
    }
    if (!body) return std::move(body).error();
    return upload_blocks(api, task, *body, 0, progress);
}

}  // namespace kestro_vadu::blockmode
