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

// Where one stretch of the new file comes from.
struct Stretch {
    std::uint64_t end = 0;
    bool from_part = false;
    std::size_t part = 0;  // which fetched part
    std::uint64_t at = 0;  // offset in the source, or in the part's data
};

// The new file's stretches by their start; a stretch painted over others
// replaces the bytes it covers and keeps what they had around it.
using Layout = std::map<std::uint64_t, Stretch>;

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

}  // namespace

base::Result<std::optional<std::string>> write_in_order(int src, int dst, const BlockPlan& plan,
                                                        std::span<const ByteRangeView> parts, bool hash,
                                                        const WrittenBytes& written) {
    struct stat st {};
    if (::fstat(src, &st) != 0) return base::Error("Read failed: " + base::errno_text(errno));
    const auto src_size = static_cast<std::uint64_t>(st.st_size);

    // A copy takes what the source has of its bytes: one from the source's
    // last block is shorter, one past its end is empty.
    Layout layout;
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
        if (from > kMaxOffset) return base::Error("Seek failed in source: " + base::errno_text(EINVAL));
        if (to > kMaxOffset) return base::Error("Seek failed in dest: " + base::errno_text(EINVAL));
        const std::uint64_t n = from < src_size ? std::min(length, src_size - from) : 0;
        paint(layout, to, Stretch{to + n, false, 0, from});
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].start > kMaxOffset) return base::Error("Seek failed in dest: " + base::errno_text(EINVAL));
        paint(layout, parts[i].start, Stretch{parts[i].start + parts[i].data.size(), true, i, 0});
    }

    std::optional<OrderedDigest> digest;
    if (hash) digest.emplace();
    std::vector<std::uint8_t> plain(digest ? 0 : kPiece);
    auto piece = [&] { return digest ? digest->take() : plain.data(); };
    // Each piece is shown before the digest takes it: the digest's thread
    // may fill it again as soon as it has hashed it.
    auto hand_over = [&](const std::uint8_t* p, std::size_t n) {
        if (written) written(std::span<const std::uint8_t>(p, n));
        if (digest) digest->give(n);
    };
    const bool every_byte = digest.has_value() || static_cast<bool>(written);

    std::uint64_t at = 0, handed_to_disk = 0;
    for (const auto& [start, s] : layout) {
        // Bytes nothing writes are zero: a hole in the file, zeros in the MD5.
        while (every_byte && at < start) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, start - at));
            std::uint8_t* p = piece();
            std::memset(p, 0, k);
            hand_over(p, k);
            at += k;
        }
        for (std::uint64_t pos = start; pos < s.end;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, s.end - pos));
            std::uint8_t* p = piece();
            if (s.from_part) {
                std::memcpy(p, parts[s.part].data.data() + s.at + (pos - start), k);
            } else {
                long long got = pread_full(src, std::span<std::uint8_t>(p, k), s.at + (pos - start));
                if (got < 0) return base::Error("Read failed: " + base::errno_text(errno));
                // A source that shrank meanwhile leaves the rest as zeros.
                std::memset(p + got, 0, k - static_cast<std::size_t>(got));
            }
            if (!pwrite_all(dst, p, k, pos))
                return base::Error((s.from_part ? "Write failed in dest: " : "Write failed: ") +
                                   base::errno_text(errno));
            hand_over(p, k);
            pos += k;
            if (pos - handed_to_disk >= kWriteBackStep) {
                ::sync_file_range(dst, static_cast<off_t>(handed_to_disk), static_cast<off_t>(pos - handed_to_disk),
                                  SYNC_FILE_RANGE_WRITE);
                handed_to_disk = pos;
            }
        }
        at = s.end;
    }
    if (!digest) return std::optional<std::string>();
    return std::optional<std::string>(digest->finish());
}

}  // namespace kestro_vadu::blockmode::detail
