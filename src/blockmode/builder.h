#pragma once
// The binary body of a block upload (every integer little-endian, no
// padding), for an existing server file or for a new file in a folder, and
// the readers of the server's block-transfer answers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/files/records.h"
#include "base/result.h"
#include "blockmode/matcher.h"
#include "blockmode/records.h"

namespace kestro_vadu::blockmode {

using Md5Bytes = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kModeNewFile = 0;
inline constexpr std::uint8_t kModeExistingFile = 1;
inline constexpr std::uint8_t kTagAddBlock = 0;
inline constexpr std::uint8_t kTagCopyBlock = 1;
inline constexpr std::uint8_t kTagCopySubBlock = 2;
// Every action starts with its tag, a 4-byte and an 8-byte number.
inline constexpr std::size_t kActionHeaderSize = 13;

// The 13 bytes that open an action (an AddBlock's new bytes follow them).
std::array<std::uint8_t, kActionHeaderSize> action_header(const BlockAction& action);

// The parts of a body before its actions.
Bytes existing_file_header(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size);
Bytes new_file_header(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5, std::uint64_t size);

// The body of an existing file: mode 1, the file id, the MD5 and size of the
// new content, then the actions with the new bytes read from the local file.
base::Result<Bytes> encode_block_upload(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size,
                                        const BlockPlan& plan, const std::filesystem::path& local_path);

// The body of a new file: mode 0, the folder id, the name's UTF-8 length and
// bytes, the MD5 and size, then the actions.
base::Result<Bytes> encode_new_file_upload(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5,
                                           std::uint64_t size, const BlockPlan& plan,
                                           const std::filesystem::path& local_path);

// Appends the actions of the plan to a body whose capacity is reserved.
// Errors: "Cannot open file for upload request: {}", "Seek failed: {}",
// "Read failed for AddBlock: {}" ("failed to fill whole buffer" when the file
// ends first); the body is then left as it was.
base::Result<void> encode_upload_actions(Bytes& body, const BlockPlan& plan, const std::filesystem::path& local_path);

// The length of the body of a plan after a header of header_size bytes.
std::uint64_t encoded_length(std::uint64_t header_size, const BlockPlan& plan);

// A server id read as an unsigned 32-bit decimal number (digits, one leading
// "+"). The error is the reason alone: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type".
base::Result<std::uint32_t> parse_u32_decimal(std::string_view text);

// The plan of a new file's upload and the folder that receives it: every
// byte travels as new bytes. Refuses more than 256 MiB of them before
// anything else, then an unreadable folder id ("Invalid folder ID '{}': {}").
struct NewFilePlan {
    std::uint32_t folder_id = 0;
    BlockPlan plan;
};
base::Result<NewFilePlan> plan_new_file(std::string_view folder_id, std::span<const std::string> local_hashes,
                                        const std::filesystem::path& local_path, std::uint64_t local_size);

// The body of that plan, encoded in memory.
base::Result<Bytes> plan_new_file_upload(std::string_view folder_id, std::string_view name,
                                         std::span<const std::string> local_hashes,
                                         const std::filesystem::path& local_path, std::uint64_t local_size,
                                         const Md5Bytes& md5);

// 32 hexadecimal digits (either case) to 16 bytes. Errors: "Invalid MD5 hex
// length: {}", "Invalid MD5 hex at position {}: invalid digit found in string".
base::Result<Md5Bytes> parse_md5_hex(std::string_view text);

// A request body that hands the encoded bytes (taken over) to the connection
// in pieces of at most 64 KiB. With a callback, progress is reported against
// `total` for the first piece and then at each change of the whole percentage.
api::StreamBody bytes_body(Bytes bytes, api::ProgressCallback progress = {}, std::uint64_t total = 0);

// The file the server answered a block upload with: the `file` of a
// SyncUploadResponse, else the whole body as a FileInfo. Error: "Failed to
// parse block upload response: {}" with the second reading's text.
base::Result<api::files::FileInfo> parse_block_upload_response(std::string_view body);

// A JSON string's text unchanged; any other value as compact JSON (numbers
// in their JSON form, null as "null").
std::string json_scalar_text(nlohmann::json value);

// The file of a sync check answered 200; none without a name or a parent id.
std::optional<api::files::FileInfo> file_info_from_sync_check(SyncCheckFile file);

// The id of the file of a sync check answered 210, as text.
std::string sync_check_file_id_text(const SyncCheckFile& file);

}  // namespace kestro_vadu::blockmode
