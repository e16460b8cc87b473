#pragma once
// Writing the rebuilt file of a block download front to back while the
// fetched parts arrive. The plan's copies (in plan order, a later one over
// an earlier one) and then the fetched parts (a later one over an earlier
// one) decide what each byte of the new file is. Parts that come in the
// order of the file are written between the copies around them as they
// arrive, so that the file's MD5 is computed, on a thread of its own, while
// it is written, and no second pass reads it back; parts out of order are
// written where they belong, and the file is then read back once for its MD5.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "blockmode/matcher.h"
#include "blockmode/ranges.h"

namespace kestro_vadu::blockmode::detail {

class OrderedDigest;

// Builds the new file into `dst` (an empty file) from the open source `src`,
// the plan's copies and the parts given to it; the MD5 of what was written
// when `hash` is set, and every byte of the new file shown to `written`, in
// order, when it is given and the parts came in order. Bytes that no copy
// and no part writes stay zero. Errors: "Seek failed in source: {}", "Seek
// failed in dest: {}" (offsets the system cannot address), "Read failed:
// {}", "Write failed: {}" (a copy), "Write failed in dest: {}" (a part),
// "Cannot read file for MD5: {}" (the read back); after one, the writer
// does nothing more.
class OrderedWriter {
public:
    OrderedWriter(int src, int dst, const BlockPlan& plan, bool hash, WrittenBytes written = {});
    ~OrderedWriter();
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    // The next fetched part begins at `start`; its bytes follow.
    base::Result<void> begin_part(std::uint64_t start);
    base::Result<void> part_bytes(std::span<const std::uint8_t> bytes);

    struct Done {
        std::optional<std::string> md5;  // when hashing
        bool shown = false;              // every byte went to `written`, in order
    };
    // The copies after the last part.
    base::Result<Done> finish();

private:
    // Where one stretch of the new file comes from: the source, from `at`.
    struct Stretch {
        std::uint64_t end = 0;
        std::uint64_t at = 0;
    };
    enum class Kind { None, Copy, Part, Zero };

    base::Result<void> fail(base::Error e);
    base::Result<void> emit_copies(std::uint64_t to);
    base::Result<void> append(Kind kind, std::span<const std::uint8_t> bytes, std::uint64_t source_at, std::uint64_t n);
    base::Result<void> flush();
    base::Result<std::string> read_back_md5();

    int src_, dst_;
    std::uint64_t src_size_ = 0;
    std::map<std::uint64_t, Stretch> copies_;  // by their start, none overlapping
    std::unique_ptr<OrderedDigest> digest_;
    WrittenBytes written_;
    std::optional<base::Error> error_;
    bool in_order_ = true;
    std::uint64_t at_ = 0;                       // every byte before it is written (or a hole)
    std::uint64_t part_at_ = 0;                  // where the current part's next byte goes
    std::optional<std::uint64_t> pending_part_;  // a part begun whose first byte has not come
    std::uint64_t end_ = 0;                      // the file's length so far
    std::uint64_t handed_to_disk_ = 0;
    // The piece being filled: bytes of one kind, at `piece_at_` of the file.
    std::uint8_t* piece_ = nullptr;
    std::size_t piece_len_ = 0;
    std::uint64_t piece_at_ = 0;
    Kind piece_kind_ = Kind::None;
    std::vector<std::uint8_t> plain_;
};

}  // namespace kestro_vadu::blockmode::detail
