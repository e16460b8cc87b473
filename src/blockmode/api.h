#pragma once
// The block-delta transfer's conversations with the server: the sync check
// that says how the server's copy relates to the local file, the server's
// block hashes and sub-block signatures, the block upload, and the two
// transfers built on them (the block upload of a local file and the refresh
// of a local copy by byte ranges). Every call blocks; run them from a task.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/client.h"
#include "api/files/local_digest.h"
#include "api/files/records.h"
#include "base/result.h"
#include "blockmode/block_body.h"
#include "blockmode/builder.h"
#include "blockmode/signatures.h"

namespace kestro_vadu::blockmode {

inline constexpr std::string_view kApiLogTarget = "kestro_vadu_lib::blockmode::api";

// Files from this size on try block mode; smaller ones travel whole.
inline constexpr std::uint64_t kBlockModeMinSize = 262'144;
// Block mode numbers bytes with 32 bits: from this size on files travel whole.
inline constexpr std::uint64_t kBlockModeSizeLimit = 4'294'967'296;

// ---- the sync check ----------------------------------------------------------

// The server's copy equals the local file (status 200).
struct UpToDate {
    std::optional<api::files::FileInfo> file;
};
// The server needs the differing blocks (status 210).
struct Delta {
    std::string file_id;              // empty when the answer names no usable file
    std::vector<std::string> hashes;  // the server's block MD5s
};
// The server already holds the first `offset` bytes of this task's body (206).
struct Resume {
    std::uint64_t offset = 0;
};
// No file of that name in that folder (404).
struct NotFound {};

using SyncCheckOutcome = std::variant<UpToDate, Delta, Resume, NotFound>;

// POST "/sync/check" {"md5", "name", "parentFolder", "size" (decimal text),
// "task"}. Errors: the client's texts, "Permission denied" (403), "Invalid
// file name" (422), "File is locked by another user" (423), "Insufficient
// storage quota" (507), "Failed to parse sync/check 206|210 response: {}",
// "sync/check failed ({status}): {body}".
base::Result<SyncCheckOutcome> sync_check(const api::ApiClient& api, std::string_view file_name, std::string_view md5,
                                          std::string_view folder_id, std::string_view task, std::uint64_t length);

// ---- server calls --------------------------------------------------------------

// GET "/hash/{id}": the MD5 of each 1 MiB block of the server's copy.
base::Result<std::vector<std::string>> fetch_master_hashes(const api::ApiClient& api, std::string_view file_id);

// POST "/hash/{id}" {"offsets": blocks}: the sub-block signatures of those
// blocks, indexed by weak signature (xor 0 left out).
base::Result<SubBlockIndex> fetch_sub_block_signatures(const api::ApiClient& api, std::string_view file_id,
                                                       std::span<const std::uint32_t> blocks);

// The signatures of the server blocks that the local file lacks, indexed;
// none (and no request) when it lacks none.
base::Result<std::optional<SubBlockIndex>> signatures_for_upload(const api::ApiClient& api, std::string_view file_id,
                                                                 std::span<const std::string> local_hashes,
                                                                 std::span<const std::string> server_hashes);

// The plan of an existing file's block upload against the server's block
// hashes: fetches the signatures of the server blocks the local file lacks
// and plans, the scan ending as soon as the plan is certain to carry more
// than 256 MiB of new bytes (the limit's text). Known windows as
// `diff_upload_blocks` takes them.
base::Result<BlockPlan> plan_against(const api::ApiClient& api, std::string_view file_id,
                                     std::span<const std::string> local_hashes,
                                     std::span<const std::string> server_hashes,
                                     const std::filesystem::path& local_path, std::uint64_t local_size,
                                     const KnownWindows* known = nullptr);

// A plan fit to send, and the file's id as the body's header carries it.
struct UploadPlan {
    std::uint32_t file_id = 0;
    BlockPlan plan;
};
// Logs the plan's make-up, refuses more than 256 MiB of new bytes and an id
// that is no unsigned 32-bit number ("Invalid file ID '{}': {}").
base::Result<UploadPlan> check_upload_plan(std::string_view file_id, BlockPlan plan);

// The block-upload body of an existing file: plans, checks and encodes
// (here in memory).
base::Result<Bytes> plan_block_upload(const api::ApiClient& api, std::string_view file_id,
                                      std::span<const std::string> local_hashes,
                                      std::span<const std::string> server_hashes,
                                      const std::filesystem::path& local_path, const Md5Bytes& local_md5,
                                      std::uint64_t local_size);
// The same body, encoded while it is sent.
base::Result<BlockBody> plan_block_upload_body(const api::ApiClient& api, std::string_view file_id,
                                               std::span<const std::string> local_hashes,
                                               std::span<const std::string> server_hashes,
                                               const std::filesystem::path& local_path, const Md5Bytes& local_md5,
                                               std::uint64_t local_size, const KnownWindows* known = nullptr);

// PUT "/sync/upload/{task}" of the body, streamed in 64 KiB pieces with
// progress (0, n) first, each whole percent, and (n, n) after success. No
// token refresh: a 401 is an error like any other status.
base::Result<api::files::FileInfo> upload_blocks(const api::ApiClient& api, std::string_view task, Bytes body,
                                                 const api::ProgressCallback& progress = {});
// The same for a body encoded while it is sent, from its byte `from` on (the
// tail of a resumed task); n is then the length of that tail.
base::Result<api::files::FileInfo> upload_blocks(const api::ApiClient& api, std::string_view task,
                                                 const BlockBody& body, std::uint64_t from = 0,
                                                 const api::ProgressCallback& progress = {});

// ---- transfers -----------------------------------------------------------------

// Sends the local file as a block delta under the task: sync check, then the
// differing blocks (or the rest of a resumed body). The id of the file as the
// server now names it when an answer carried one. Every error only means
// "send the file whole". Large files are planned against the server's block
// hashes while their MD5 is computed; when that plan already shows that the
// change is too large for block mode, or that more than fifteen sixteenths of
// the file's bytes are new, the attempt ends before the sync check.
base::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                           std::string_view file_name, std::string_view folder_id,
                                                           const std::filesystem::path& local_path,
                                                           std::string_view task,
                                                           const api::ProgressCallback& progress = {});
// The same, handing out the whole-file MD5 it began (unfinished, when the
// attempt ended early), for the whole upload that may follow.
base::Result<std::optional<std::string>> block_mode_upload(const api::ApiClient& api, std::string_view file_id,
                                                           std::string_view file_name, std::string_view folder_id,
                                                           const std::filesystem::path& local_path,
                                                           std::string_view task, const api::ProgressCallback& progress,
                                                           std::shared_ptr<api::files::PendingMd5>& digest);

// A new file as a block upload under the task: the sync check, then the
// whole content as new blocks. A file of that name the server already has
// (a delta answer) ends the attempt: the new file never goes over it. A
// resumed body cannot be rebuilt here and is an error. Errors: "Cannot read file metadata: {}", the sync check's and
// the block upload's texts; every one only means "send it as a form".
base::Result<api::files::FileInfo> block_mode_create(const api::ApiClient& api, std::string_view name,
                                                     std::string_view folder_id,
                                                     const std::filesystem::path& local_path, std::string_view task,
                                                     const api::ProgressCallback& progress = {});

// Refreshes the local copy with the server's content by fetching only the
// byte ranges it lacks in one Range request, rebuilding the file beside it
// as the answer arrives (none of its bytes held) and replacing it once its
// MD5 matches. Every failure leaves the local copy
// as it was; the caller then downloads the whole file.
base::Result<void> download_blocks(const api::ApiClient& api, std::string_view file_id,
                                   const std::filesystem::path& local_path, std::uint64_t expected_size,
                                   std::string_view expected_md5, const api::ProgressCallback& progress = {});

// The work files of a block download beside the local copy: the extension
// replaced (or added) by "tmp_blockmode" and "tmp_empty".
std::filesystem::path rebuilt_work_path(const std::filesystem::path& local_path);
std::filesystem::path empty_source_path(const std::filesystem::path& local_path);

// The boundary of a multipart/byteranges Content-Type: the text after the
// first "boundary=" up to a second one or a ";", trimmed of blanks and
// quotes. None without "boundary=".
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace kestro_vadu::blockmode
