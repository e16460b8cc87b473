/*
 * Encodes block-upload bodies in memory, plans the upload of new files and turns server answers
 * into file records. The header functions and action_header fix the byte layout for both the
 * encoders here and the streamed BlockBody, so a layout change reaches both and must be matched in
 * encoded_length. An encoder writes the header, reserves the full length and lets
 * encode_upload_actions append the actions with bytes read from the local file. A new file is
 * first planned, checked against the limit on new bytes and given a numeric folder id. A failed
 * step returns its error and ends the chain.
 */
#include "blockmode/builder.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "blockmode/file_io.h"

namespace kestro_vadu::blockmode {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::blockmode";
// Mode 1, file id 4, MD5 16 and size 8 bytes. It serves only to reserve memory.
constexpr std::uint64_t kExistingHeader = 29;
// Mode 1, folder id 4, name length 4, MD5 16 and size 8 bytes.
constexpr std::uint64_t kNewFileHeader = 33;  // plus the name

void put_u8(Bytes& b, std::uint8_t v) {
    b.push_back(v);
}
void put_u32(Bytes& b, std::uint32_t v) {
    // Shifting puts the lowest byte first whatever the host's byte order: 0x01020304 goes out as
    // 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& b, std::span<const std::uint8_t> data) {
    b.insert(b.end(), data.begin(), data.end());
}

}  // namespace

std::array<std::uint8_t, kActionHeaderSize> action_header(const BlockAction& action) {
    std::array<std::uint8_t, kActionHeaderSize> out{};
    auto put_le = [&](std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The field widths swap between the kinds: an AddBlock has its 8-byte number first, the copies
    // their 4-byte one. Both layouts fill 13 bytes. A CopyBlock of block 2 at offset 1000 becomes
    // 01, 02 00 00 00, E8 03 00 00 00 00 00 00.
    if (const auto* add = std::get_if<AddBlock>(&action)) {
        out[0] = kTagAddBlock;
        put_le(1, add->offset, 8);  // offset first, then the length
        put_le(9, add->length, 4);
    } else if (const auto* copy = std::get_if<CopyBlock>(&action)) {
        out[0] = kTagCopyBlock;
        put_le(1, copy->block, 4);
        put_le(5, copy->offset, 8);
    } else {
        // Any further alternative added to BlockAction would make std::get throw here until it has
        // its own branch.
        const auto& sub = std::get<CopySubBlock>(action);
        out[0] = kTagCopySubBlock;
        put_le(1, sub.sub_block, 4);
        put_le(5, sub.offset, 8);
    }
    return out;
}

Bytes existing_file_header(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size) {
    Bytes body;
    body.reserve(kExistingHeader);
    put_u8(body, kModeExistingFile);
    put_u32(body, file_id);
    put_bytes(body, md5);
    put_u64(body, size);
    return body;
}

Bytes new_file_header(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5, std::uint64_t size) {
    Bytes body;
    body.reserve(kNewFileHeader + name.size());
    put_u8(body, kModeNewFile);
    put_u32(body, folder_id);
    put_u32(body, static_cast<std::uint32_t>(name.size()));
    put_bytes(body, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    put_bytes(body, md5);
    put_u64(body, size);
    return body;
}

// Two copies and an AddBlock of 100 bytes after a 29-byte header give 29 + 3 * 13 + 100 = 168.
// BlockBody ends its stream by this number, so it must match the encoded bytes exactly: too small
// cuts the body off, too large runs past the plan.
std::uint64_t encoded_length(std::uint64_t header_size, const BlockPlan& plan) {
    return header_size + kActionHeaderSize * plan.size() + new_bytes(plan);
}

base::Result<void> encode_upload_actions(Bytes& body, const BlockPlan& plan, const std::filesystem::path& local_path) {
    detail::Fd fd = detail::open_read(local_path);
    if (!fd) return base::Error("Cannot open file for upload request: " + base::errno_text(errno));
    const std::size_t original = body.size();
    // Cuts off what was appended so far, the current action's header included. Callers build the
    // message first, so errno is read before the resize.
    auto fail = [&](std::string text) {
        body.resize(original);
        return base::Error(std::move(text));
    };
    for (const BlockAction& action : plan) {
        put_bytes(body, action_header(action));
        if (const auto* add = std::get_if<AddBlock>(&action)) {
            // The range is tested before the cast, since a larger offset doesn't fit off_t. In
            // that case lseek is not called and errno says nothing, hence the explicit EINVAL
            // below.
            if (add->offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
                ::lseek(fd.get(), static_cast<off_t>(add->offset), SEEK_SET) < 0) {
                int e = add->offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno;
                return fail("Seek failed: " + base::errno_text(e));
            }
            const std::size_t at = body.size();
            // Grows the body first so the file is read straight into it. The pointer is taken
            // after the resize, which may move the buffer if too little was reserved.
            body.resize(at + add->length);
            long long got = detail::read_full(fd.get(), std::span<std::uint8_t>(body.data() + at, add->length));
            if (got < 0) return fail("Read failed for AddBlock: " + base::errno_text(errno));
            if (static_cast<std::uint64_t>(got) < add->length)
                return fail("Read failed for AddBlock: failed to fill whole buffer");
        }
    }
    return {};
}

base::Result<Bytes> encode_block_upload(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size,
                                        const BlockPlan& plan, const std::filesystem::path& local_path) {
    Bytes body = existing_file_header(file_id, md5, size);
    // The header is already in place, so its actual size goes into the total and the actions can
    // be appended without regrowing the buffer.
    body.reserve(encoded_length(body.size(), plan));
    auto r = encode_upload_actions(body, plan, local_path);
    if (!r) return r.error();
    return body;
}

base::Result<Bytes> encode_new_file_upload(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5,
                                           std::uint64_t size, const BlockPlan& plan,
                                           const std::filesystem::path& local_path) {
    Bytes body = new_file_header(folder_id, name, md5, size);
    body.reserve(encoded_length(body.size(), plan));
    auto r = encode_upload_actions(body, plan, local_path);
    if (!r) return r.error();
    return body;
}

base::Result<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (text.empty()) return base::Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return base::Error("invalid digit found in string");
    // Being 64 bits wide and checked after each digit, the value can't overflow: it never exceeds
    // 4,294,967,295 * 10 + 9. "4294967296" fails at its last digit, while "007" gives 7.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return base::Error("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return base::Error("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

base::Result<NewFilePlan> plan_new_file(std::string_view folder_id, std::span<const std::string> local_hashes,
                                        const std::filesystem::path& local_path, std::uint64_t local_size) {
    // The empty list of server hashes leaves no server block to copy from.
    auto plan = diff_upload_blocks(local_hashes, {}, local_path, local_size, nullptr);
    if (!plan) return plan.error();
    std::size_t adds = 0;
    for (const auto& a : *plan) adds += std::holds_alternative<AddBlock>(a) ? 1 : 0;
    base::log::debug(kLogTarget, "[BLOCK] New-file upload actions: {} total ({} add)", plan->size(), adds);
    auto limit = check_new_bytes(*plan);
    if (!limit) return limit.error();
    auto folder = parse_u32_decimal(folder_id);
    if (!folder) return base::Error(fmt::format("Invalid folder ID '{}': {}", folder_id, folder.error().text));
    return NewFilePlan{*folder, std::move(*plan)};
}

base::Result<Bytes> plan_new_file_upload(std::string_view folder_id, std::string_view name,
                                         std::span<const std::string> local_hashes,
                                         const std::filesystem::path& local_path, std::uint64_t local_size,
                                         const Md5Bytes& md5) {
    auto planned = plan_new_file(folder_id, local_hashes, local_path, local_size);
    if (!planned) return planned.error();
    // The plan holds offsets and lengths, not content. The bytes are read only now, so a file
    // shortened since planning makes the encoding fail.
    return encode_new_file_upload(planned->folder_id, name, md5, local_size, planned->plan, local_path);
}

base::Result<Md5Bytes> parse_md5_hex(std::string_view text) {
    if (text.size() != 32) return base::Error(fmt::format("Invalid MD5 hex length: {}", text.size()));
    Md5Bytes out{};
    // The length check keeps both indexes within 0 to 31. The pair "a3" gives 10 * 16 + 3 = 163.
    // An error names the first digit of its pair, so a bad digit at index 5 is reported at
    // position 4.
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = base::hex_digit_value(text[2 * i]);
        int lo = base::hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return base::Error(fmt::format("Invalid MD5 hex at position {}: invalid digit found in string", 2 * i));
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

api::StreamBody bytes_body(Bytes bytes, api::ProgressCallback progress, std::uint64_t total) {
    // Taken before the bytes are moved. This is the body's real length, while `total` serves only
    // the progress report.
    const auto size = static_cast<std::uint64_t>(bytes.size());
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    std::optional<api::ProgressReporter> reporter;
    if (progress) reporter = api::ProgressReporter{std::move(progress), total, 0, std::nullopt};
    return api::StreamBody{api::buffer_chunk_stream(std::move(shared), std::move(reporter)), size};
}

base::Result<api::files::FileInfo> parse_block_upload_response(std::string_view body) {
    auto upload = parse_sync_upload_response(body);
    // An answer that parses but carries no file falls through to the second reading.
    if (upload && upload->file) return std::move(*upload->file);
    auto info = api::files::parse_file_info_text(body);
    if (info) return std::move(*info);
    return base::Error("Failed to parse block upload response: " + info.error().text);
}

std::string json_scalar_text(nlohmann::json value) {
    if (value.is_string()) return value.get<std::string>();
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Taken by value so its fields can be moved out. A missing size becomes 0, and a null id becomes
// the text "null".
std::optional<api::files::FileInfo> file_info_from_sync_check(SyncCheckFile file) {
    if (!file.name || !file.parent_id) return std::nullopt;
    api::files::FileInfo info;
    info.id = json_scalar_text(std::move(file.id));
    info.name = std::move(*file.name);
    info.parent_id = json_scalar_text(std::move(*file.parent_id));
    info.size = file.size.value_or(0);
    info.hash = std::move(file.hash);
    info.modification = std::move(file.modification);
    info.guid = std::move(file.guid);
    info.can_write = file.can_write;
    info.can_download = file.can_download;
    return info;
}

std::string sync_check_file_id_text(const SyncCheckFile& file) {
    return json_scalar_text(file.id);
}

}  // namespace kestro_vadu::blockmode
