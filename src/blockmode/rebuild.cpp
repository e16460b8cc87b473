#include "blockmode/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "blockmode/file_io.h"

namespace kestro_vadu::blockmode::detail {
namespace {

constexpr std::size_t kPiece = 1'048'576;
constexpr std::size_t kRing = 4;
// Bytes handed to the disk ahead of the final flush, so that writing the
// file out overlaps building it.
constexpr std::uint64_t kWriteBackStep = 8 << 20;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

// Pieces hashed in the order they are handed over, on a thread of its own.
class OrderedDigest {
public:
    OrderedDigest() : thread_([this] { run(); }) {}
    ~OrderedDigest() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    OrderedDigest(const OrderedDigest&) = delete;
    OrderedDigest& operator=(const OrderedDigest&) = delete;

    // The next piece to fill; waits while every piece waits to be hashed.
    std::uint8_t* take() {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [&] { return given_ - hashed_ < kRing; });
        return ring_[given_ % kRing].data();
    }
    // The piece last taken holds n bytes.
    void give(std::size_t n) {
        {
            std::lock_guard lk(mu_);
            sizes_[given_ % kRing] = n;
            ++given_;
        }
        changed_.notify_all();
    }
    std::string finish() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
        return md5_.finish_hex();
    }

private:
    void run() {
        for (std::size_t i = 0;; ++i) {
            {
                std::unique_lock lk(mu_);
                changed_.wait(lk, [&] { return given_ > i || closed_; });
                if (given_ <= i) return;  // closed, and every piece given was hashed
            }
            md5_.update(std::span<const std::uint8_t>(ring_[i % kRing].data(), sizes_[i % kRing]));
            {
                std::lock_guard lk(mu_);
                hashed_ = i + 1;
            }
            changed_.notify_all();
        }
    }

    std::array<std::vector<std::uint8_t>, kRing> ring_ = [] {
        std::array<std::vector<std::uint8_t>, kRing> r;
        for (auto& v : r) v.resize(kPiece);
        return r;
    }();
    std::array<std::size_t, kRing> sizes_{};
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t given_ = 0, hashed_ = 0;
    bool closed_ = false;
    base::Md5 md5_;
    std::thread thread_;  // last: it starts once the rest is ready
};

namespace {

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// The copies' stretches by their start; a stretch painted over others
// replaces the bytes it covers and keeps what they had around it.
template <class Layout, class Stretch>
void paint(Layout& layout, std::uint64_t start, const Stretch& s) {
    if (s.end <= start) return;
    auto keep_tail = [&](std::uint64_t old_start, Stretch old) {
        if (old.end <= s.end) return;
        old.at += s.end - old_start;
        layout.emplace(s.end, old);
    };
    auto it = layout.lower_bound(start);
    if (it != layout.begin()) {
        auto prev = std::prev(it);
        if (prev->second.end > start) {
            const Stretch old = prev->second;
            prev->second.end = start;
            keep_tail(prev->first, old);
        }
    }
    it = layout.lower_bound(start);
    while (it != layout.end() && it->first < s.end) {
        const std::uint64_t old_start = it->first;
        const Stretch old = it->second;
        it = layout.erase(it);
        keep_tail(old_start, old);
    }
    layout[start] = s;
}

}  // namespace

OrderedWriter::OrderedWriter(int src, int dst, const BlockPlan& plan, bool hash, WrittenBytes written)
    : src_(src), dst_(dst), written_(std::move(written)) {
    struct stat st {};
    if (::fstat(src, &st) != 0) {
        error_ = base::Error("Read failed: " + base::errno_text(errno));
        return;
    }
    src_size_ = static_cast<std::uint64_t>(st.st_size);
    // A copy takes what the source has of its bytes: one from the source's
    // last block is shorter, one past its end is empty.
    for (const auto& action : plan) {
        std::uint64_t from = 0, to = 0, length = 0;
        if (const auto* copy = std::get_if<CopyBlock>(&action)) {
            from = std::uint64_t{copy->block} * kBlockSize;
            to = copy->offset;
            length = kBlockSize;
        } else if (const auto* sub = std::get_if<CopySubBlock>(&action)) {
            from = sub->offset;
            to = std::uint64_t{sub->sub_block} * kSubBlockSize;
            length = kSubBlockSize;
        } else {
            continue;
        }
        if (from > kMaxOffset) {
            error_ = base::Error("Seek failed in source: " + base::errno_text(EINVAL));
            return;
        }
        if (to > kMaxOffset) {
            error_ = base::Error("Seek failed in dest: " + base::errno_text(EINVAL));
            return;
        }
        const std::uint64_t n = from < src_size_ ? std::min(length, src_size_ - from) : 0;
        paint(copies_, to, Stretch{to + n, from});
    }
    if (hash) digest_ = std::make_unique<OrderedDigest>();
}

OrderedWriter::~OrderedWriter() = default;

base::Result<void> OrderedWriter::fail(base::Error e) {
    piece_ = nullptr;
    error_ = std::move(e);
    return *error_;
}

base::Result<void> OrderedWriter::flush() {
    if (piece_ == nullptr) return {};
    std::uint8_t* const p = std::exchange(piece_, nullptr);
    const std::size_t n = std::exchange(piece_len_, 0);
    // Bytes nothing writes are zero: a hole in the file, zeros in the MD5.
    if (piece_kind_ != Kind::Zero) {
        if (!pwrite_all(dst_, p, n, piece_at_))
            return fail(base::Error((piece_kind_ == Kind::Part ? "Write failed in dest: " : "Write failed: ") +
                                    base::errno_text(errno)));
        end_ = std::max(end_, piece_at_ + n);
        if (end_ - std::min(end_, handed_to_disk_) >= kWriteBackStep) {
            ::sync_file_range(dst_, static_cast<off_t>(handed_to_disk_), static_cast<off_t>(end_ - handed_to_disk_),
                              SYNC_FILE_RANGE_WRITE);
            handed_to_disk_ = end_;
        }
    }
    if (in_order_) {
        // Shown before the digest takes it: the digest's thread may fill it
        // again as soon as it has hashed it.
        if (written_) written_(std::span<const std::uint8_t>(p, n));
        if (digest_) digest_->give(n);
    }
    return {};
}

base::Result<void> OrderedWriter::append(Kind kind, std::span<const std::uint8_t> bytes, std::uint64_t source_at,
                                         std::uint64_t n) {
    // In order, appended bytes follow what the pieces hold; out of order
    // they go where the current stretch puts them.
    std::uint64_t pos = at_;
    while (n > 0) {
        if (piece_ != nullptr && (piece_kind_ != kind || piece_at_ + piece_len_ != pos))
            if (auto flushed = flush(); !flushed) return flushed;
        if (piece_ == nullptr) {
            if (in_order_ && digest_) {
                piece_ = digest_->take();
            } else {
                if (plain_.empty()) plain_.resize(kPiece);
                piece_ = plain_.data();
            }
            piece_at_ = pos;
            piece_kind_ = kind;
        }
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece - piece_len_, n));
        std::uint8_t* p = piece_ + piece_len_;
        if (kind == Kind::Copy) {
            long long got = pread_full(src_, std::span<std::uint8_t>(p, k), source_at);
            if (got < 0) return fail(base::Error("Read failed: " + base::errno_text(errno)));
            // A source that shrank meanwhile leaves the rest as zeros.
            std::memset(p + got, 0, k - static_cast<std::size_t>(got));
            source_at += k;
        } else if (kind == Kind::Part) {
            std::memcpy(p, bytes.data(), k);
            bytes = bytes.subspan(k);
        } else {
            std::memset(p, 0, k);
        }
        piece_len_ += k;
        pos += k;
        n -= k;
        if (piece_len_ == kPiece)
            if (auto flushed = flush(); !flushed) return flushed;
    }
    return {};
}

base::Result<void> OrderedWriter::emit_copies(std::uint64_t to) {
    // The copies' bytes and the gaps between them from at_ up to `to`.
    for (auto it = copies_.upper_bound(at_); at_ < to;) {
        if (it != copies_.begin()) {
            auto prev = std::prev(it);
            if (prev->second.end > at_) it = prev;
        }
        const std::uint64_t start = it == copies_.end() ? to : std::min(it->first, to);
        if (at_ < start) {
            if (auto gap = append(Kind::Zero, {}, 0, start - at_); !gap) return gap;
            at_ = start;
            continue;
        }
        const std::uint64_t end = std::min(it->second.end, to);
        if (auto copied = append(Kind::Copy, {}, it->second.at + (at_ - it->first), end - at_); !copied) return copied;
        at_ = end;
        ++it;
    }
    return {};
}

base::Result<void> OrderedWriter::begin_part(std::uint64_t start) {
    if (error_) return *error_;
    if (start > kMaxOffset) return fail(base::Error("Seek failed in dest: " + base::errno_text(EINVAL)));
    // Its place decides once its first byte comes: a part without bytes
    // places nothing.
    pending_part_ = start;
    return {};
}

base::Result<void> OrderedWriter::part_bytes(std::span<const std::uint8_t> bytes) {
    if (error_) return *error_;
    if (bytes.empty()) return {};
    if (pending_part_) {
        const std::uint64_t start = *std::exchange(pending_part_, std::nullopt);
        if (start < at_ && in_order_) {
            // Bytes already written (and hashed) change: the MD5 is read
            // back once the file is complete.
            if (auto flushed = flush(); !flushed) return flushed;
            in_order_ = false;
        }
        if (start > at_)
            if (auto copied = emit_copies(start); !copied) return copied;
        part_at_ = start;
    }
    if (in_order_) {
        if (auto appended = append(Kind::Part, bytes, 0, bytes.size()); !appended) return appended;
    } else {
        if (auto flushed = flush(); !flushed) return flushed;
        if (!pwrite_all(dst_, bytes.data(), bytes.size(), part_at_))
            return fail(base::Error("Write failed in dest: " + base::errno_text(errno)));
    }
    part_at_ += bytes.size();
    at_ = std::max(at_, part_at_);
    end_ = std::max(end_, part_at_);
    return {};
}

base::Result<std::string> OrderedWriter::read_back_md5() {
    base::Md5 md5;
    std::vector<std::uint8_t> buf(kPiece);
    for (std::uint64_t pos = 0; pos < end_;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos));
        long long got = pread_full(dst_, std::span<std::uint8_t>(buf.data(), want), pos);
        if (got < 0) return base::Error("Cannot read file for MD5: " + base::errno_text(errno));
        if (got == 0) break;
        md5.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
        pos += static_cast<std::uint64_t>(got);
    }
    return md5.finish_hex();
}

base::Result<OrderedWriter::Done> OrderedWriter::finish() {
    if (error_) return *error_;
    if (!copies_.empty())
        if (auto copied = emit_copies(std::max(at_, std::prev(copies_.end())->second.end)); !copied)
            return std::move(copied).error();
    if (auto flushed = flush(); !flushed) return std::move(flushed).error();
    Done done;
    done.shown = in_order_ && static_cast<bool>(written_);
    if (!digest_) return done;
    if (in_order_) {
        done.md5 = digest_->finish();
        return done;
    }
    auto md5 = read_back_md5();
    if (!md5) return fail(std::move(md5).error()).error();
    done.md5 = std::move(*md5);
    return done;
}

}  // namespace kestro_vadu::blockmode::detail
