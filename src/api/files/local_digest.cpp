#include "api/files/local_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "base/md5.h"
#include "platform/file_times.h"

namespace kestro_vadu::api::files {
namespace {

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim),
                     ns_of(st.st_ctim)};
}

// ---- the trust rule ------------------------------------------------------------

// What a read found of a file: its stamp when the read began, the moment it
// began (taken before the first byte), and whether its file system keeps
// nanoseconds.
struct ReadRecord {
    FileStamp stamp;
    std::int64_t began_ns = 0;
    bool fine_times = false;
};

ReadRecord begin_read(int fd, const struct stat& st, std::int64_t began_ns) {
    return ReadRecord{stamp_of(st), began_ns, platform::file_times()->keeps_fine_times(fd)};
}

// A write after the read began is dated no earlier than that moment, but a
// file system may round the date down: to the tick of its clock (a write in
// the tick the read began in is dated as the read), and, unless it keeps
// nanoseconds, to 10 ms, a second or two (FAT). A time of whole seconds is
// taken for a rounded one wherever it comes from.
bool dated_before(std::int64_t time_ns, const ReadRecord& read) {
    constexpr std::int64_t kCoarseSlack = 2'000'000'000;
    const bool whole_seconds = time_ns % 1'000'000'000 == 0;
    const std::int64_t slack = read.fine_times && !whole_seconds ? 0 : kCoarseSlack;
    return time_ns + slack < read.began_ns;
}

// Whether what the read learnt still holds for the file the system now
// describes as `now`: the same file, size and times as when the read
// began, and both times older than its beginning, so that no write since
// can have left them as they were. Only a write through a shared mapping
// passes unseen.
bool still_as_read(const ReadRecord& read, const FileStamp& now) {
    return now == read.stamp && dated_before(read.stamp.mtime_ns, read) && dated_before(read.stamp.ctime_ns, read);
}

std::function<void()>& after_reading() {
    static std::function<void()> action;
    return action;
}

void reading_done() {
    if (auto& action = after_reading()) action();
}

// ---- the content memo ----------------------------------------------------------

static_assert(kContentBlockSize == kReadPiece, "one read piece is one block");

// A block's fast hash is taken per sub-block, so that a block that changed
// still tells which of its sub-blocks did not.
constexpr std::size_t kSubBlocks = kContentBlockSize / kContentSubBlockSize;
using SubBlockSums = std::array<XXH128_hash_t, kSubBlocks>;

SubBlockSums sub_block_sums(std::span<const std::uint8_t> block) {
    SubBlockSums sums{};
    for (std::size_t k = 0; k * kContentSubBlockSize < block.size(); ++k) {
        const auto part = block.subspan(k * kContentSubBlockSize,
                                        std::min(kContentSubBlockSize, block.size() - k * kContentSubBlockSize));
        sums[k] = XXH3_128bits(part.data(), part.size());
    }
    return sums;
}

struct BlockSum {
    SubBlockSums fast{};
    std::size_t size = 0;
    std::string md5;  // empty: left to be learnt
    // For a block left to be learnt: its MD5 at the read before, when known,
    // and which of its whole sub-blocks still hold the bytes they held then.
    std::string md5_before;
    std::uint16_t same_sub_blocks = 0;
    // The whole-file MD5 stream's state after this block, at a read the
    // rule trusted: the next read goes on from there while every block up to
    // this one holds the same bytes.
    std::shared_ptr<const base::Md5> md5_after;
};

bool same_bytes(const BlockSum& a, const BlockSum& b) {
    if (a.size != b.size) return false;
    for (std::size_t k = 0; k * kContentSubBlockSize < a.size; ++k)
        if (!XXH128_isEqual(a.fast[k], b.fast[k])) return false;
    return true;
}

// The whole sub-blocks of `now` whose bytes are those `before` had there.
std::uint16_t same_whole_sub_blocks(const BlockSum& before, const BlockSum& now) {
    std::uint16_t mask = 0;
    for (std::size_t k = 0; (k + 1) * kContentSubBlockSize <= std::min(before.size, now.size); ++k)
        if (XXH128_isEqual(before.fast[k], now.fast[k])) mask = static_cast<std::uint16_t>(mask | (1u << k));
    return mask;
}

struct Remembered {
    ReadRecord read;
    bool trusted = false;  // the whole answer may serve this stamp again
    std::string md5;
    std::vector<BlockSum> blocks;
    std::uint64_t used = 0;
};

// Few files are edited at once: the least recently used beyond this go.
constexpr std::size_t kRememberedFiles = 32;

struct Memo {
    std::mutex mu;
    std::map<std::string, Remembered> files;
    std::uint64_t serial = 0;
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> block_md5s{0};
    std::atomic<std::uint64_t> md5_blocks_resumed{0};
};

Memo& memo() {
    static Memo m;
    return m;
}

std::string memo_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto full = std::filesystem::absolute(path, ec);
    return (ec ? path : full).lexically_normal().string();
}

// Keeps an answer for the file under the key; the least recently used goes
// when there are too many.
void store(Memo& m, const std::string& key, Remembered r) {
    std::lock_guard lk(m.mu);
    r.used = ++m.serial;
    m.files[key] = std::move(r);
    if (m.files.size() > kRememberedFiles) {
        auto oldest = std::min_element(m.files.begin(), m.files.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        m.files.erase(oldest);
    }
}

KnownContent known_of(const FileStamp& stamp, const std::string& md5, const std::vector<BlockSum>& blocks) {
    KnownContent k{stamp, md5, {}, {}};
    k.block_md5s.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const BlockSum& b = blocks[i];
        k.block_md5s.push_back(b.md5);
        if (b.md5.empty() && !b.md5_before.empty() && b.same_sub_blocks != 0)
            k.unchanged_sub_blocks.push_back(
                UnchangedSubBlocks{static_cast<std::uint32_t>(i), b.md5_before, b.same_sub_blocks});
    }
    return k;
}

// Whether what the memo holds still describes a file the system describes so.
bool still_true(const Remembered& r, const FileStamp& now) {
    return r.trusted && still_as_read(r.read, now);
}

// What the memo knows of the file at the path that the system describes so.
std::optional<KnownContent> remembered_as(const std::string& key, const struct stat& st) {
    Memo& m = memo();
    std::lock_guard lk(m.mu);
    auto it = m.files.find(key);
    if (it == m.files.end() || !still_true(it->second, stamp_of(st))) return std::nullopt;
    return known_of(it->second.read.stamp, it->second.md5, it->second.blocks);
}

bool any_to_learn(const std::vector<BlockSum>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const BlockSum& b) { return b.md5.empty(); });
}

// The MD5 of each block a read left to be learnt, from those blocks alone,
// by index; none when one cannot be read whole or no longer holds the bytes
// the read saw there (a write its stamp does not show).
std::optional<std::vector<std::pair<std::size_t, std::string>>> hash_blocks_to_learn(
    int fd, const std::vector<BlockSum>& blocks) {
    std::vector<std::pair<std::size_t, std::string>> learnt;
    std::vector<std::uint8_t> piece;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].md5.empty()) continue;
        piece.resize(blocks[i].size);
        std::size_t got = 0;
        while (got < piece.size()) {
            const ssize_t n =
                ::pread(fd, piece.data() + got, piece.size() - got, static_cast<off_t>(i * kContentBlockSize + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        if (!same_bytes(blocks[i], BlockSum{sub_block_sums(piece), piece.size(), {}, {}, 0, {}})) return std::nullopt;
        learnt.emplace_back(i, base::md5_hex(piece));
        memo().block_md5s.fetch_add(1, std::memory_order_relaxed);
    }
    return learnt;
}

// How a read may answer.
enum class Answer {
    Remembered,  // from the memo when it still holds; changed blocks left to be learnt
    EveryBlock,  // the same, with every block's MD5 known
    Afresh,      // from a read made now; changed blocks left to be learnt
};

// One read of the file, or none when the memo still describes it and may
// answer.
base::Result<KnownContent> read_content(const std::filesystem::path& path, Answer answer) {
    const std::string key = memo_key(path);
    const std::int64_t began = platform::file_times()->now_ns();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error("Failed to open local file for hash: " + base::errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0) return base::Error("Failed to read local file for hash: " + base::errno_text(errno));
    const ReadRecord read = begin_read(fd, before, began);
    auto now_as_read = [&](const ReadRecord& r) {
        struct stat now {};
        return ::fstat(fd, &now) == 0 && still_as_read(r, stamp_of(now));
    };

    Memo& m = memo();
    std::vector<BlockSum> previous;
    {
        std::unique_lock lk(m.mu);
        if (auto it = m.files.find(key); it != m.files.end()) {
            Remembered& r = it->second;
            r.used = ++m.serial;
            if (answer != Answer::Afresh && still_true(r, read.stamp)) {
                if (answer == Answer::Remembered || !any_to_learn(r.blocks))
                    return known_of(r.read.stamp, r.md5, r.blocks);
                // Known but for the blocks left to be learnt: those alone are read.
                std::vector<BlockSum> blocks = r.blocks;
                const std::string md5 = r.md5;
                const ReadRecord remembered = r.read;
                lk.unlock();
                auto learnt = hash_blocks_to_learn(fd, blocks);
                reading_done();
                if (learnt && now_as_read(remembered)) {
                    for (auto& [i, block_md5] : *learnt) blocks[i].md5 = std::move(block_md5);
                    KnownContent known = known_of(read.stamp, md5, blocks);
                    std::lock_guard again(m.mu);
                    if (auto same = m.files.find(key);
                        same != m.files.end() && same->second.read.stamp == read.stamp && same->second.md5 == md5)
                        same->second.blocks = std::move(blocks);
                    return known;
                }
                // Read whole after all: what was known of each block still
                // holds for its bytes, but nothing learnt from bytes that may
                // have changed while they were read.
                previous = std::move(blocks);
            } else {
                previous = r.blocks;
            }
        }
    }

    // The blocks are described beside the MD5 stream from the same pieces.
    const std::uint64_t size = read.stamp.size;
    const bool with_blocks = size < kContentBlocksSizeLimit;
    // Without a read before, nothing tells which blocks changed, and each
    // block's MD5 is what a delta compares.
    const bool hash_unknown = answer == Answer::EveryBlock || previous.empty();
    std::vector<BlockSum> blocks;
    if (with_blocks) blocks.reserve(static_cast<std::size_t>((size + kContentBlockSize - 1) / kContentBlockSize));
    // What the MD5 stream may take of the read before, block by block, as
    // the fast hashes find each block as it was.
    std::mutex verdicts_mu;
    std::vector<std::shared_ptr<const base::Md5>> unchanged_through;
    Md5Resume resume;
    resume.unchanged_through = [&](std::size_t i) {
        std::lock_guard lk(verdicts_mu);
        return i < unchanged_through.size() ? unchanged_through[i] : nullptr;
    };
    PieceObserver describe;
    if (with_blocks) {
        describe = [&](std::span<const std::uint8_t> piece) {
            BlockSum sum{sub_block_sums(piece), piece.size(), {}, {}, 0, {}};
            const std::size_t i = blocks.size();
            const bool same = i < previous.size() && same_bytes(previous[i], sum);
            {
                std::lock_guard lk(verdicts_mu);
                unchanged_through.push_back(same ? previous[i].md5_after : nullptr);
            }
            if (same) {
                sum.md5 = std::move(previous[i].md5);
                sum.md5_before = std::move(previous[i].md5_before);
                sum.same_sub_blocks = previous[i].same_sub_blocks;
            } else if (i < previous.size() && !previous[i].md5.empty()) {
                sum.md5_before = previous[i].md5;
                sum.same_sub_blocks = same_whole_sub_blocks(previous[i], sum);
            }
            if (sum.md5.empty() && hash_unknown) {
                sum.md5 = base::md5_hex(piece);
                m.block_md5s.fetch_add(1, std::memory_order_relaxed);
            }
            blocks.push_back(std::move(sum));
        };
    }
    m.reads.fetch_add(1);
    auto md5 = read_pass(fd, true, describe, {}, with_blocks ? &resume : nullptr);
    if (!md5) return std::move(md5).error();
    reading_done();
    m.md5_blocks_resumed.fetch_add(resume.pieces_taken, std::memory_order_relaxed);

    Remembered r{read, now_as_read(read), *md5, {}, 0};
    // A read the rule does not trust leaves the next one nothing to go on
    // from, as it leaves nothing to serve.
    if (r.trusted)
        for (std::size_t i = 0; i < blocks.size() && i < resume.after.size(); ++i)
            blocks[i].md5_after = std::move(resume.after[i]);
    KnownContent known = known_of(read.stamp, *md5, blocks);
    // Each block's two hashes come from the same bytes, so they stay true of
    // that content even when the file moved on during the read.
    r.blocks = std::move(blocks);
    store(m, key, std::move(r));
    return known;
}

}  // namespace

base::Result<KnownContent> known_content(const std::filesystem::path& path) {
    return read_content(path, Answer::EveryBlock);
}

std::optional<KnownContent> remembered_content(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return remembered_as(memo_key(path), st);
}

base::Result<std::string> known_md5(const std::filesystem::path& path) {
    auto known = read_content(path, Answer::Remembered);
    if (!known) return std::move(known).error();
    return std::move(known->md5);
}

base::Result<std::string> fresh_md5(const std::filesystem::path& path) {
    auto known = read_content(path, Answer::Afresh);
    if (!known) return std::move(known).error();
    return std::move(known->md5);
}

void learn_block_md5s(std::string_view md5, std::span<const std::string> block_md5s) {
    auto whole = normalize_md5(md5);
    if (!whole) return;
    std::vector<std::string> listed;
    listed.reserve(block_md5s.size());
    for (const auto& b : block_md5s) {
        auto one = normalize_md5(b);
        if (!one) return;
        listed.push_back(std::move(*one));
    }
    Memo& m = memo();
    std::lock_guard lk(m.mu);
    for (auto& [_, r] : m.files) {
        if (r.md5 != *whole || r.blocks.size() != listed.size()) continue;
        bool agrees = true;
        for (std::size_t i = 0; i < listed.size() && agrees; ++i)
            agrees = r.blocks[i].md5.empty() || r.blocks[i].md5 == listed[i];
        if (!agrees) continue;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (r.blocks[i].md5.empty()) r.blocks[i].md5 = listed[i];
    }
}

std::uint64_t content_reads() {
    return memo().reads.load();
}

std::uint64_t block_md5s_computed() {
    return memo().block_md5s.load();
}

std::uint64_t md5_blocks_resumed() {
    return memo().md5_blocks_resumed.load();
}

struct WrittenContent::State {
    XXH3_state_t* fast = XXH3_createState();
    std::size_t filled = 0;  // bytes of the current block
    SubBlockSums sums{};
    std::vector<BlockSum> blocks;
    // What `finished` found: the file as a read of it that began at that
    // moment would have, once the last byte was written.
    std::optional<ReadRecord> written;

    // Without a state (no memory for it) nothing is described, and so
    // nothing is remembered.
    State() {
        if (fast) XXH3_128bits_reset(fast);
    }
    ~State() { XXH3_freeState(fast); }
    // The sub-block the last bytes completed, or the last one, cut short.
    void close_sub_block() {
        sums[(filled - 1) / kContentSubBlockSize] = XXH3_128bits_digest(fast);
        XXH3_128bits_reset(fast);
    }
    void close_block() {
        if (filled % kContentSubBlockSize != 0) close_sub_block();
        blocks.push_back(BlockSum{sums, filled, {}, {}, 0, {}});
        sums = {};
        filled = 0;
    }
};

WrittenContent::WrittenContent() : state_(std::make_unique<State>()) {}
WrittenContent::~WrittenContent() = default;

void WrittenContent::add(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (!s.fast) return;
    while (!bytes.empty()) {
        const std::size_t n =
            std::min<std::size_t>(bytes.size(), kContentSubBlockSize - s.filled % kContentSubBlockSize);
        XXH3_128bits_update(s.fast, bytes.data(), n);
        s.filled += n;
        bytes = bytes.subspan(n);
        if (s.filled % kContentSubBlockSize == 0) s.close_sub_block();
        if (s.filled == kContentBlockSize) s.close_block();
    }
}

void WrittenContent::finished(const std::filesystem::path& path) {
    State& s = *state_;
    if (!s.fast) return;
    if (s.filled > 0) s.close_block();
    // Taken after the last write: a write by anyone else comes later and
    // gets a time not older than this.
    const std::int64_t after_last_write = platform::file_times()->now_ns();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) s.written = begin_read(fd, st, after_last_write);
    ::close(fd);
}

void WrittenContent::remember_at(const std::filesystem::path& path, std::string md5,
                                 std::vector<std::string> block_md5s) {
    State& s = *state_;
    if (!s.written) return;
    const std::int64_t now = platform::file_times()->now_ns();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // The move gave the file a change time of its own; nothing else of it
    // may differ from what `finished` saw.
    ReadRecord moved = *s.written;
    moved.stamp.ctime_ns = ns_of(st.st_ctim);
    if (stamp_of(st) != moved.stamp) return;
    if (moved.stamp.size >= kContentBlocksSizeLimit || block_md5s.size() != s.blocks.size()) return;
    // Kept as `known_content` writes them, so that texts compare equal.
    auto whole = normalize_md5(md5);
    if (!whole) return;
    for (std::size_t i = 0; i < block_md5s.size(); ++i) {
        auto block = normalize_md5(block_md5s[i]);
        if (!block) return;
        s.blocks[i].md5 = std::move(*block);
    }
    // Trusted as a read would be: the last write dated before `finished`,
    // the move dated before this call. A write by anyone else in the tick of
    // either may have left the times as they are.
    moved.began_ns = now;
    const bool trusted = still_as_read(*s.written, s.written->stamp) && still_as_read(moved, moved.stamp);
    store(memo(), memo_key(path), Remembered{moved, trusted, std::move(*whole), std::move(s.blocks), 0});
}

base::Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error(base::errno_text(errno));
    return stamp_of(st);
}

struct PendingMd5::State {
    int fd = -1;
    std::once_flag joined;
    std::optional<base::Result<std::string>> result;  // written by the thread before it ends
    std::jthread thread;                              // last, so that it ends before the rest goes

    ~State() {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
        if (fd >= 0) ::close(fd);
    }
};

PendingMd5::PendingMd5(FileStamp stamp, std::shared_ptr<State> state) : stamp_(stamp), state_(std::move(state)) {}

// A digest nobody waits for is not finished: its thread is asked to stop.
PendingMd5::~PendingMd5() = default;

base::Result<std::shared_ptr<PendingMd5>> PendingMd5::start(const std::filesystem::path& path, LocalRead read) {
    auto state = std::make_shared<State>();
    // The stamp is that of the open file, so the digest and the stamp always
    // describe the same file, whatever replaces the path meanwhile.
    state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->fd < 0) return base::Error("Failed to open local file for hash: " + base::errno_text(errno));
    struct stat st {};
    if (::fstat(state->fd, &st) != 0)
        return base::Error("Failed to read local file metadata: " + base::errno_text(errno));
    // A file whose content was read before and that nothing changed since
    // (the save's own check read it) is not read again.
    if (read == LocalRead::Remembered)
        if (auto known = remembered_as(memo_key(path), st)) return ready(known->stamp, std::move(known->md5));
    memo().reads.fetch_add(1);
    State* s = state.get();
    s->thread = std::jthread([s](std::stop_token stop) { s->result = md5_fd_hex_overlapped(s->fd, stop); });
    return std::shared_ptr<PendingMd5>(new PendingMd5(stamp_of(st), std::move(state)));
}

std::shared_ptr<PendingMd5> PendingMd5::ready(FileStamp stamp, std::string md5) {
    auto state = std::make_shared<State>();
    state->result = base::Result<std::string>(std::move(md5));
    return std::shared_ptr<PendingMd5>(new PendingMd5(stamp, std::move(state)));
}

base::Result<std::string> PendingMd5::get() {
    std::call_once(state_->joined, [this] {
        if (state_->thread.joinable()) state_->thread.join();
    });
    return *state_->result;
}

namespace testing_hooks {
void set_after_reading(std::function<void()> action) {
    after_reading() = std::move(action);
}
}  // namespace testing_hooks

}  // namespace kestro_vadu::api::files
