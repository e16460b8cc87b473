#pragma once
// The download half of the block delta: the byte ranges a download plan must
// fetch, the Range header that asks for them in one request, the split of a
// multipart/byteranges answer, and the rebuild of the file from the cached
// copy and the fetched bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blockmode/matcher.h"

namespace kestro_vadu::blockmode {

// An inclusive range of offsets in the server's file.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// The bytes of one fetched range.
struct ByteRangePart {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const ByteRangePart&) const = default;
};

// The bytes of one fetched range where they lie in a body held elsewhere,
// which must outlive the view.
struct ByteRangeView {
    std::uint64_t start = 0;
    std::span<const std::uint8_t> data;
};

// The ranges of the plan's AddBlock actions, in plan order.
std::vector<ByteRange> add_block_ranges(const BlockPlan& plan);

// Those ranges sorted and merged where they overlap or touch; empty when
// nothing must be fetched.
std::vector<ByteRange> coalesce_ranges(const BlockPlan& plan);

// "bytes=first-last,first-last,...".
std::string range_header_value(std::span<const ByteRange> ranges);

// The parts of a multipart/byteranges body (CRLF or bare LF line breaks), in
// body order, each placed by its Content-Range. Errors: "Malformed multipart
// part: no end of headers", "Multipart part without a usable Content-Range",
// "Multipart part shorter than its Content-Range", "No valid parts found in
// multipart response".
base::Result<std::vector<ByteRangePart>> parse_multipart_byteranges(std::span<const std::uint8_t> body,
                                                                    std::string_view boundary);
// The same parts as views into the body, so that no part's bytes are held
// twice.
base::Result<std::vector<ByteRangeView>> multipart_byterange_views(std::span<const std::uint8_t> body,
                                                                   std::string_view boundary);

// Shown the bytes of a file as it is written, front to back.
using WrittenBytes = std::function<void(std::span<const std::uint8_t>)>;

// Builds the new version at `destination` from `source` (the cached copy) and
// the fetched parts, and checks it against the expected MD5 (trimmed, any
// case). The file is built beside the destination and renamed over it only
// once complete and verified, so a failure leaves the destination as it was
// (the source may be the destination itself). Parts are written after the
// copies and win where they overlap. A part that reaches past the end of the
// file the plan describes is refused before anything is written.
base::Result<void> reconstruct_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const BlockPlan& plan, std::span<const ByteRangePart> parts,
                                    std::optional<std::string_view> expected_md5);
// The same from parts that are views into bodies held elsewhere; every byte
// of the new file is shown to `written`, in order, when it is given.
base::Result<void> reconstruct_file_from_views(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, const BlockPlan& plan,
                                               std::span<const ByteRangeView> parts,
                                               std::optional<std::string_view> expected_md5,
                                               const WrittenBytes& written = {});

// Copies up to `length` bytes from src_offset of one open file to dst_offset
// of another through a 64 KiB buffer; stops early, successfully, at the end
// of the source. Errors: "Seek failed in source: {}", "Seek failed in dest:
// {}", "Read failed: {}", "Write failed: {}".
base::Result<void> copy_block_range(int source_fd, int destination_fd, std::uint64_t src_offset,
                                    std::uint64_t dst_offset, std::uint64_t length);

}  // namespace kestro_vadu::blockmode
