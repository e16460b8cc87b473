/*
 * Hands out an encoded block-upload body piece by piece without building it whole. A factory opens
 * the local file, encodes the header and fixes the total length, then stores them with the plan in
 * a Data that copies of the body and its streams share as const. stream() sets a cursor at a byte
 * position and returns a callable that yields the next piece on each call; an empty piece marks
 * the end. bytes() drains such a stream from the start.
 */
#include "blockmode/block_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "blockmode/file_io.h"

namespace kestro_vadu::blockmode {
namespace {

constexpr std::size_t kPiece = 65'536;

std::uint64_t data_length(const BlockAction& action) {
    const auto* add = std::get_if<AddBlock>(&action);
    return add ? add->length : 0;
}

}  // namespace

// Lives as long as a body or a stream still refers to it, so the descriptor stays open for a
// stream that outlasts its BlockBody. Streams read by explicit offset and can share the descriptor
// without disturbing each other.
struct BlockBody::Data {
    Bytes header;
    BlockPlan plan;
    detail::Fd fd;
    std::uint64_t size = 0;
};

namespace {

base::Result<detail::Fd> open_for_body(const std::filesystem::path& local_path) {
    detail::Fd fd = detail::open_read(local_path);
    if (!fd) return base::Error("Cannot open file for upload request: " + base::errno_text(errno));
    return fd;
}

}  // namespace

base::Result<BlockBody> BlockBody::for_existing_file(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size,
                                                     BlockPlan plan, const std::filesystem::path& local_path) {
    auto fd = open_for_body(local_path);
    if (!fd) return fd.error();
    auto data = std::make_shared<Data>();
    data->header = existing_file_header(file_id, md5, size);
    // The length has to be taken before the plan is moved away on the next line.
    data->size = encoded_length(data->header.size(), plan);
    data->plan = std::move(plan);
    data->fd = std::move(*fd);
    return BlockBody(std::move(data));
}

base::Result<BlockBody> BlockBody::for_new_file(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5,
                                                std::uint64_t size, BlockPlan plan,
                                                const std::filesystem::path& local_path) {
    auto fd = open_for_body(local_path);
    if (!fd) return fd.error();
    auto data = std::make_shared<Data>();
    data->header = new_file_header(folder_id, name, md5, size);
    data->size = encoded_length(data->header.size(), plan);
    data->plan = std::move(plan);
    data->fd = std::move(*fd);
    return BlockBody(std::move(data));
}

std::uint64_t BlockBody::size() const {
    return data_->size;
}

const BlockPlan& BlockBody::plan() const {
    return data_->plan;
}

api::ChunkSource BlockBody::stream(std::uint64_t from, std::optional<api::ProgressReporter> progress) const {
    // Where the stream stands: in the header, or inside action `action`
    // (its 13 bytes, then its new bytes).
    struct Cursor {
        std::shared_ptr<const Data> data;
        std::optional<api::ProgressReporter> progress;
        std::uint64_t pos = 0;
        std::size_t action = 0;
        std::uint64_t within = 0;
    };
    auto c = std::make_shared<Cursor>();
    c->data = data_;
    c->progress = std::move(progress);
    // A start past the end is clamped to the size, so the first call returns the empty end piece.
    c->pos = std::min(from, data_->size);
    if (c->pos > data_->header.size()) {
        std::uint64_t at = data_->header.size();
        // Finds the action that holds the start. With a 29-byte header, a copy and an AddBlock of
        // 100 bytes, from = 60 skips the copy (29 to 41) and stops at the AddBlock (42 to 154)
        // with within = 18, which is 5 bytes into its new bytes.
        for (; c->action < data_->plan.size(); ++c->action) {
            const std::uint64_t len = kActionHeaderSize + data_length(data_->plan[c->action]);
            if (c->pos < at + len) break;
            at += len;
        }
        c->within = c->pos - at;
    }

    return [c]() -> base::Result<std::string> {
        const Data& d = *c->data;
        std::string piece;
        // Zero once pos reaches the size; the loop is then skipped and the plan is not indexed
        // past its end.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, d.size - c->pos));
        piece.resize(want);
        std::size_t filled = 0;
        auto take = [&](std::span<const std::uint8_t> bytes) {
            std::copy(bytes.begin(), bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += bytes.size();
            c->pos += bytes.size();
        };
        // Each pass adds bytes from one part: the header, an action's 13 bytes or its new bytes. A
        // piece may end inside any of them. In a full piece of copies alone, 65,536 = 5,041 * 13 +
        // 3, so the next call resumes with within = 3.
        while (filled < want) {
            const std::size_t room = want - filled;
            if (c->pos < d.header.size()) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(room, d.header.size() - c->pos));
                take(std::span<const std::uint8_t>(d.header).subspan(static_cast<std::size_t>(c->pos), k));
                continue;
            }
            const BlockAction& action = d.plan[c->action];
            if (c->within < kActionHeaderSize) {
                const auto head = action_header(action);
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(room, kActionHeaderSize - c->within));
                take(std::span<const std::uint8_t>(head).subspan(static_cast<std::size_t>(c->within), k));
                c->within += k;
            } else {
                // Only an AddBlock with bytes left gets here, because the check at the end of the
                // loop leaves other actions as soon as their 13 bytes are out.
                const auto& add = std::get<AddBlock>(action);
                const std::uint64_t done = c->within - kActionHeaderSize;
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(room, add.length - done));
                const std::uint64_t at = add.offset + done;
                if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
                    return base::Error("Seek failed: " + base::errno_text(EINVAL));
                auto* dst = reinterpret_cast<std::uint8_t*>(piece.data()) + filled;
                long long got = detail::pread_full(d.fd.get(), std::span<std::uint8_t>(dst, k), at);
                if (got < 0) return base::Error("Read failed for AddBlock: " + base::errno_text(errno));
                // The file ended before the planned range did. The total length is already fixed,
                // so the stream fails instead of sending less.
                if (static_cast<std::size_t>(got) < k)
                    return base::Error("Read failed for AddBlock: failed to fill whole buffer");
                // The read wrote straight into the piece, so the counts that take() keeps are
                // updated here by hand.
                filled += k;
                c->pos += k;
                c->within += k;
            }
            if (c->within == kActionHeaderSize + data_length(action)) {
                ++c->action;
                c->within = 0;
            }
        }
        if (c->progress && !piece.empty()) c->progress->advance(piece.size());
        return piece;
    };
}

base::Result<Bytes> BlockBody::bytes() const {
    Bytes out;
    out.reserve(static_cast<std::size_t>(data_->size));
    auto next = stream();
    while (true) {
        auto piece = next();
        if (!piece) return piece.error();
        if (piece->empty()) return out;
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

}  // namespace kestro_vadu::blockmode
