#pragma once
// The download half of the block delta: the byte ranges a download plan must
// fetch, the Range header that asks for them in one request, the split of a
// multipart/byteranges answer, and the rebuild of the file from the cached
// copy and the fetched bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// The same reading of a body that arrives in pieces cut anywhere, holding
// no part's bytes: each part's range is told as soon as its headers are
// read, then its bytes as they come, in body order. Parts and errors are
// those of reading the body whole; an error ends the reading, and the rest
// of the body is ignored.
class MultipartReader {
public:
    using PartBegins = std::function<void(const ByteRange&)>;
    using PartBytes = std::function<void(std::span<const std::uint8_t>)>;
    MultipartReader(std::string_view boundary, PartBegins begins, PartBytes bytes);

    // The body's next bytes. Error: "Multipart part without a usable
    // Content-Range".
    base::Result<void> feed(std::span<const std::uint8_t> bytes);
    // The body ended. Errors: the first one of the body, or what its end
    // leaves unfinished: "Malformed multipart part: no end of headers",
    // "Multipart part shorter than its Content-Range", "No valid parts found
    // in multipart response".
    base::Result<void> finish();

private:
    enum class At { Marker, AfterMarker, Headers, Data, Closed, Failed };
    bool headers_end(std::string_view& in);
    std::string marker_;
    PartBegins begins_;
    PartBytes bytes_;
    At at_ = At::Marker;
    std::string held_;         // bytes that may still start a marker, or the part's headers so far
    bool unsearched_ = false;  // held_ holds headers not searched for their end yet
    std::uint64_t last_ = 0;   // the current part's last byte, counted from its first
    std::uint64_t got_ = 0;    // its bytes so far
    std::size_t parts_ = 0;
    std::optional<base::Error> error_;
};

// Shown the bytes of a file as it is written, front to back.
using WrittenBytes = std::function<void(std::span<const std::uint8_t>)>;

// Builds the new version at `destination` from `source` (the cached copy) and
// the fetched parts, and checks it against the expected MD5 (trimmed, any
// case). The file is built beside the destination and renamed over it only
// once complete and verified, so a failure leaves the destination as it was
// (the source may be the destination itself). Parts are written after the
// copies and win where they overlap, a later part over an earlier one. A
// part that reaches past the end of the file the plan describes is refused
// before anything is written in the destination's place.
base::Result<void> reconstruct_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const BlockPlan& plan, std::span<const ByteRangePart> parts,
                                    std::optional<std::string_view> expected_md5);

// The same rebuild from parts that arrive in pieces, none of them held: the
// new file is written beside the destination as they come. Its failures
// are kept, and `finish` reports the one `reconstruct_file` reports for the
// same parts: a source that cannot be opened, then a part that reaches past
// the file, then a work file that cannot be created, then the first failure
// of writing, then the MD5. Until `finish` succeeds the destination is as
// it was, and a rebuild left unfinished leaves no file behind.
class StreamedRebuild {
public:
    // Every byte of the new file is shown to `written`, in order, when it is
    // given and the parts come in the order of the file.
    StreamedRebuild(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const BlockPlan& plan, std::optional<std::string_view> expected_md5, WrittenBytes written = {});
    ~StreamedRebuild();
    StreamedRebuild(const StreamedRebuild&) = delete;
    StreamedRebuild& operator=(const StreamedRebuild&) = delete;

    // A part of `length` bytes (at most) at `start`; its bytes follow.
    void begin_part(std::uint64_t start, std::uint64_t length);
    void part_bytes(std::span<const std::uint8_t> bytes);
    // Whether every byte of the new file was shown to `written`.
    base::Result<bool> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Copies up to `length` bytes from src_offset of one open file to dst_offset
// of another through a 64 KiB buffer; stops early, successfully, at the end
// of the source. Errors: "Seek failed in source: {}", "Seek failed in dest:
// {}", "Read failed: {}", "Write failed: {}".
base::Result<void> copy_block_range(int source_fd, int destination_fd, std::uint64_t src_offset,
                                    std::uint64_t dst_offset, std::uint64_t length);

}  // namespace kestro_vadu::blockmode
