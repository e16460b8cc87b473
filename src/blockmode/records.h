#pragma once
// The server's answers in the block-delta transfer: the sync check, the
// master-block hashes, the sub-block signatures and the block upload. They
// follow the reading rules of the file records: unknown keys skipped, a
// repeated key refused, the array form accepted, positions in the errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/files/records.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace kestro_vadu::blockmode {

// The server's copy as a sync check describes it. Looser than FileInfo: the
// ids are kept as whatever JSON the server sent, and nothing is required.
struct SyncCheckFile {
    nlohmann::json id;  // null when absent
    std::optional<std::string> name;
    std::optional<nlohmann::json> parent_id;
    std::optional<std::uint64_t> size;
    std::optional<std::string> hash;
    std::optional<std::string> modification;
    std::optional<std::string> guid;
    bool can_write = false;
    bool can_download = false;
};

// The upload task of a sync check answered 206.
struct SyncCheckTask {
    // Bytes of the task's upload body that the server already holds.
    std::uint64_t length = 0;
};

struct SyncCheckResponse {
    std::optional<std::vector<std::string>> hashes;
    std::optional<SyncCheckFile> file;
    std::optional<SyncCheckTask> task;
};

struct HashesResponse {
    std::vector<std::string> hashes;  // MD5 of each 1 MiB block, in block order
};

// The signature of one 64 KiB sub-block. `xor` is a reserved word in C++,
// hence the field's longer name.
struct SubBlockSig {
    std::uint32_t xor_value = 0;  // weak signature; 0 keeps it out of the index
    std::string md5;
    bool operator==(const SubBlockSig&) const = default;
};

struct SubBlockHashesResponse {
    // One list per requested block, in request order.
    std::vector<std::vector<SubBlockSig>> hashes;
};

struct SyncUploadResponse {
    std::optional<api::files::FileInfo> file;
};

// Readers of a value of the strict reader (nested records use these).
base::Result<SyncCheckFile> read_sync_check_file(const base::json::Value& v, base::json::Source src);
base::Result<SyncCheckTask> read_sync_check_task(const base::json::Value& v, base::json::Source src);
base::Result<SubBlockSig> read_sub_block_sig(const base::json::Value& v, base::json::Source src);

// Readers of a whole answer body: nothing but white space may follow the
// record, nesting is limited to 127 levels.
base::Result<SyncCheckResponse> parse_sync_check_response(std::string_view body);
base::Result<HashesResponse> parse_hashes_response(std::string_view body);
base::Result<SubBlockHashesResponse> parse_sub_block_hashes_response(std::string_view body);
base::Result<SyncUploadResponse> parse_sync_upload_response(std::string_view body);

}  // namespace kestro_vadu::blockmode
