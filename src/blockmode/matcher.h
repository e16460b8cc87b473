#pragma once
// Block plans: how to build the new version of a file from the old version
// the other side holds plus the bytes that are really new. Master blocks are
// compared by MD5 first; only the blocks that differ are scanned byte by byte
// for sub-blocks of the other side.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "blockmode/signatures.h"

namespace kestro_vadu::blockmode {

// New bytes: in an upload read from the local file, in a download fetched
// from the server; written at `offset` of the new file.
struct AddBlock {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const AddBlock&) const = default;
};

// Master block `block` of the old version, copied to `offset` of the new one.
struct CopyBlock {
    std::uint32_t block = 0;
    std::uint64_t offset = 0;
    bool operator==(const CopyBlock&) const = default;
};

// Server sub-block `sub_block`, found at `offset` of the local file (the new
// version in an upload, the old one in a download).
struct CopySubBlock {
    std::uint32_t sub_block = 0;
    std::uint64_t offset = 0;
    bool operator==(const CopySubBlock&) const = default;
};

using BlockAction = std::variant<AddBlock, CopyBlock, CopySubBlock>;

// Sorted by kind (block copies, sub-block copies, new bytes), then by offset.
using BlockPlan = std::vector<BlockAction>;

// More new bytes than this go through a full transfer instead.
inline constexpr std::uint64_t kMaxNewBytes = 268'435'456;
// A planner given this limit scans to the end whatever the plan comes to.
inline constexpr std::uint64_t kNoNewBytesLimit = std::numeric_limits<std::uint64_t>::max();

// "{} new bytes is too much for one block transfer — use a full transfer".
std::string too_much_text(std::uint64_t new_bytes);

// The sum of the lengths of the plan's AddBlock actions.
std::uint64_t new_bytes(const BlockPlan& plan);

// Refuses a plan carrying more than `limit` new bytes with "{} new bytes is
// too much for one block transfer — use a full transfer".
base::Result<void> check_new_bytes(const BlockPlan& plan, std::uint64_t limit = kMaxNewBytes);

// The indexes, ascending, of the entries of `a` equal to no entry of `b`.
std::vector<std::uint32_t> blocks_missing_from(std::span<const std::string> a, std::span<const std::string> b);

// Scans the local bytes [start, end) (or up to the end of the file) for
// 64 KiB windows equal to unused candidates of the index, and marks those it
// finds. Reads through one 512 KiB buffer. Errors: "Cannot open file for
// matching: {}", "Seek failed: {}", "Read error: {}".
base::Result<void> match_blocks(const std::filesystem::path& path, SubBlockIndex& index, std::uint64_t start,
                                std::uint64_t end);

// The plan of an upload: the new version is the local file, the old one the
// server's copy. `index` may be null (no sub-block signatures). With a
// limit, the scan for sub-blocks ends as soon as the plan is certain to
// carry more new bytes than that, failing with `too_much_text` of the new
// bytes already certain (a plan that is scanned to its end is returned
// whatever it carries: its callers check it).
// `known` names local windows known to hold a server sub-block's bytes
// (sub-blocks unchanged since a read of what the server holds): the scan
// takes them without hashing them; a wrong one only fails the server's
// whole-file check.
base::Result<BlockPlan> diff_upload_blocks(std::span<const std::string> local_hashes,
                                           std::span<const std::string> server_hashes,
                                           const std::filesystem::path& local_path, std::uint64_t local_size,
                                           SubBlockIndex* index, std::uint64_t new_bytes_limit = kNoNewBytesLimit,
                                           const KnownWindows* known = nullptr);

// The plan of a download: the new version is the server's copy, the old one
// the cached local file. `index` may be null; the limit as for uploads.
base::Result<BlockPlan> diff_download_blocks(std::span<const std::string> server_hashes,
                                             std::span<const std::string> local_hashes,
                                             const std::filesystem::path& local_path, std::uint64_t server_size,
                                             SubBlockIndex* index, std::uint64_t new_bytes_limit = kNoNewBytesLimit);

}  // namespace kestro_vadu::blockmode
