/*
 * Supplies what uploads share: error and text helpers, body streams that are pulled piece by
 * piece, and a read of a whole file that hashes it on the way. The streams keep their position in
 * shared state and signal their end with an empty string, which lets framed_stream wrap another
 * stream between a head and a tail. read_pass does the reading for both MD5 functions: one thread
 * fills a ring of pieces while the MD5 stream and an optional observer consume them in order. One
 * mutex and one condition variable guard the counters that say which pieces are filled and which
 * are free again.
 */
#include "api/files/transfer_support.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/md5.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kPieceSize = 65536;

}  // namespace

// `text[end]` is the first byte left out; while it is a UTF-8 continuation byte the cut would
// split a character, so it moves back. With the bytes 61 C3 A9 and a limit of 2, A9 is a
// continuation byte, so the cut moves to 1 and only 61 remains. The result is a view into the
// caller's text.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::uint64_t unix_millis(const base::Clock& clock) {
    auto since = clock.now().time_since_epoch();
    // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned
    // number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_permanent_status(int status) {
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

base::Error status_error(std::string text, int status) {
    // The same two exceptions as in is_permanent_status: 408 and 429 are worth another try
    // although they are 4xx. Keep both functions in step.
    bool temporary = status >= 500 || status == 408 || status == 429;
    std::optional<std::uint16_t> s;
    // A status outside 1 to 65535 is left out of the error rather than cut down to 16 bits.
    if (status > 0 && status <= 65535) s = static_cast<std::uint16_t>(status);
    return base::Error(std::move(text), s, temporary);
}

base::Result<std::shared_ptr<ReadFile>> ReadFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(base::errno_text(errno));
    return std::shared_ptr<ReadFile>(new ReadFile(fd));
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<std::uint64_t> ReadFile::size() const {
    // Asks the open descriptor, not the path, so the size belongs to the file being read even if
    // the path now names another one.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::Error(base::errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Streams from the descriptor's current position and moves it, so nothing else may read through
// the same ReadFile meanwhile. The shared state keeps the file open as long as the returned
// function or a copy of it lives, and copies go on from the same point.
ChunkSource exact_file_stream(std::shared_ptr<ReadFile> file, std::uint64_t size,
                              std::optional<ProgressReporter> progress) {
    struct State {
        std::shared_ptr<ReadFile> file;
        std::uint64_t size = 0;
        std::uint64_t sent = 0;
        std::optional<ProgressReporter> progress;
    };
    auto st = std::make_shared<State>();
    st->file = std::move(file);
    st->size = size;
    st->progress = std::move(progress);
    auto read_some = [](int fd, char* p, std::size_t n) -> long long {
        while (true) {
            ssize_t r = ::read(fd, p, n);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    };
    return [st, read_some]() -> base::Result<std::string> {
        if (st->sent == st->size) return std::string();
        // For 100000 bytes the first call wants 65536 and the second 34464; the second is the
        // last, so its buffer has 34465 bytes.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, st->size - st->sent));
        const bool last = st->sent + want == st->size;
        // The last piece asks for one byte more: getting it means the file
        // grew, which must be noticed before the transfer ends, since the
        // HTTP layer stops asking once the announced length went out.
        std::string buf(want + (last ? 1 : 0), '\0');
        std::size_t got = 0;
        // A read may return fewer bytes than asked, so the loop goes on until the buffer is full
        // or the file ends; only then do the checks on `got` mean anything.
        while (got < buf.size()) {
            long long n = read_some(st->file->fd(), buf.data() + got, buf.size() - got);
            if (n < 0) return base::Error("I/O error: " + base::errno_text(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got > want)
            return base::Error(
                fmt::format("{} (it grew beyond the {} bytes announced)", kChangedWhileSending, st->size));
        if (got < want)
            return base::Error(fmt::format("{} (it ended after {} of the {} bytes announced)", kChangedWhileSending,
                                           st->sent + got, st->size));
        buf.resize(want);
        st->sent += got;
        // Counts the bytes when the piece is handed out, before the HTTP layer has sent them.
        if (st->progress) st->progress->advance(got);
        return buf;
    };
}

ChunkSource framed_stream(std::string head, ChunkSource inner, std::string tail) {
    struct State {
        std::string head, tail;
        ChunkSource inner;
        int stage = 0;  // 0 head, 1 inner, 2 tail, 3 done
    };
    auto st = std::make_shared<State>();
    st->head = std::move(head);
    st->tail = std::move(tail);
    st->inner = std::move(inner);
    return [st]() -> base::Result<std::string> {
        // Loops so that an empty head or an ended inner stream leads straight to the next stage;
        // returning its empty string would end the body early. The stage moves on before a string
        // is moved out, so head and tail are each given once.
        while (true) {
            switch (st->stage) {
                case 0:
                    st->stage = 1;
                    if (!st->head.empty()) return std::move(st->head);
                    break;
                case 1: {
                    auto next = st->inner();
                    // The stage stays at 1 after an error, so the tail never follows a body that
                    // broke off.
                    if (!next) return next;
                    if (!next->empty()) return next;
                    st->stage = 2;
                    break;
                }
                case 2:
                    st->stage = 3;
                    if (!st->tail.empty()) return std::move(st->tail);
                    break;
                default:
                    return std::string();
            }
        }
    };
}

base::Result<std::string> md5_file_hex_overlapped(const std::filesystem::path& path, std::stop_token stop) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error("Failed to open local file for hash: " + base::errno_text(errno));
    // Held in a variable so that the descriptor is closed on success and failure alike. read_pass
    // joins its threads before it returns, so none of them still reads from it then.
    auto digest = md5_fd_hex_overlapped(fd, std::move(stop));
    ::close(fd);
    return digest;
}

base::Result<std::string> md5_fd_hex_overlapped(int fd, std::stop_token stop) {
    auto digest = read_pass(fd, true, {}, std::move(stop));
    if (!digest) return std::move(digest).error();
    return std::move(*digest);
}

// Reads the descriptor from its current position to the end and gives the MD5, or an empty string
// when none is wanted. The MD5 stream runs on the calling thread, the reader and the observer on
// their own. With `resume`, leading pieces that did not change are not hashed again.
base::Result<std::string> read_pass(int fd, bool md5_wanted, const PieceObserver& observe, std::stop_token stop,
                                    Md5Resume* resume) {
    // Resuming rests on the observer's verdict on each piece, so without an observer or an MD5
    // there is nothing to resume.
    if (!md5_wanted || !observe) resume = nullptr;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // A ring of pieces: the reader fills them in turn, the MD5 stream and the
    // observer each take them in the same order on threads of their own; a
    // piece is filled again once both are done with it.
    constexpr std::size_t kRing = 8;
    struct Piece {
        std::vector<char> data = std::vector<char>(kReadPiece);
        std::size_t size = 0;
        bool last = false;  // end of file or a read error
    };
    std::array<Piece, kRing> ring;
    std::mutex mu;
    std::condition_variable changed;
    std::size_t filled = 0;             // pieces produced so far
    std::array<std::size_t, 2> done{};  // pieces consumed by the MD5 stream and by the observer
    bool quitting = false;              // a consumer stopped early
    int read_errno = 0;
    // The largest value stands for a consumer that is not there: std::min below then gives the
    // other one's count, and the reader never waits for the missing one.
    if (!md5_wanted) done[0] = static_cast<std::size_t>(-1);
    if (!observe) done[1] = static_cast<std::size_t>(-1);

    std::thread reader([&] {
        for (std::size_t i = 0;; ++i) {
            {
                std::unique_lock lk(mu);
                // Piece 8 goes into slot 0, so it must wait until the slower consumer is done with
                // piece 0: 8 - 0 is not below 8, 8 - 1 is.
                changed.wait(lk, [&] { return quitting || i - std::min(done[0], done[1]) < kRing; });
                if (quitting) return;
            }
            Piece& piece = ring[i % kRing];
            piece.size = 0;
            piece.last = false;
            int err = 0;
            while (piece.size < kReadPiece) {
                ssize_t n = ::read(fd, piece.data.data() + piece.size, kReadPiece - piece.size);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) err = errno;
                // End of file and a read error both close the pass with this piece, which keeps
                // the bytes read so far. The consumers then finish normally, and the error is
                // reported after the joins.
                if (n <= 0) {
                    piece.last = true;
                    break;
                }
                piece.size += static_cast<std::size_t>(n);
            }
            const bool last = piece.last;  // the piece is the consumers' once handed over
            {
                std::lock_guard lk(mu);
                if (err) read_errno = err;
                filled = i + 1;
            }
            changed.notify_all();
            if (last) return;
        }
    });

    // Takes every piece in turn; false when it stopped before the end.
    auto consume = [&](std::size_t who, const auto& use) {
        for (std::size_t i = 0;; ++i) {
            {
                std::unique_lock lk(mu);
                changed.wait(lk, [&] { return quitting || filled > i; });
                // Pieces already filled are still used after `quitting` is set; the consumer gives
                // up only when the one it needs was never filled.
                if (filled <= i) return false;
            }
            const Piece& piece = ring[i % kRing];
            if (!use(i, piece)) {
                std::lock_guard lk(mu);
                quitting = true;
                changed.notify_all();
                return false;
            }
            const bool last = piece.last;
            // A stop request that comes with the last piece is ignored, because the work is
            // already done.
            const bool stopped = !last && stop.stop_requested();
            {
                std::lock_guard lk(mu);
                // Counted only after `use` returns: this frees the slot for the reader and tells
                // hash_piece that the observer has judged the piece.
                done[who] = i + 1;
                if (stopped) quitting = true;
            }
            changed.notify_all();
            if (last) return true;
            if (stopped) return false;
        }
    };

    bool complete = true;
    std::thread observer;
    if (observe) {
        observer = std::thread([&] {
            const bool whole = consume(1, [&](std::size_t, const Piece& piece) {
                if (piece.size > 0)
                    observe(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data.data()),
                                                          piece.size));
                return true;
            });
            std::lock_guard lk(mu);
            if (!whole) complete = false;
        });
    }
    base::Md5 md5;
    // While resuming: the state after the last piece taken from the earlier pass.
    bool taking = resume != nullptr;
    std::shared_ptr<const base::Md5> through;
    // Runs in two phases. While `taking`, each piece the earlier pass vouches for only passes on
    // its saved state; the first one that fails this restores the last saved state and hashing
    // goes on from there. With five pieces and the third changed, pieces 0 and 1 are taken, MD5
    // resumes from the state after piece 1, and pieces 2 to 4 are hashed.
    auto hash_piece = [&](std::size_t i, const Piece& piece) {
        if (taking) {
            if (piece.size > 0) {
                {
                    // The observer's verdict on the piece comes first.
                    std::unique_lock lk(mu);
                    changed.wait(lk, [&] { return quitting || done[1] > i; });
                    if (done[1] <= i) return false;
                }
                if (auto earlier = resume->unchanged_through(i)) {
                    through = earlier;
                    resume->after.push_back(std::move(earlier));
                    ++resume->pieces_taken;
                    return true;
                }
            }
            taking = false;
            if (through) md5 = *through;
        }
        md5.update(piece.data.data(), piece.size);
        // Saves the state after each hashed piece, so `after` gains one entry for each piece with
        // bytes, taken or hashed, for a later pass to resume from.
        if (resume && piece.size > 0) resume->after.push_back(std::make_shared<const base::Md5>(md5));
        return true;
    };
    if (md5_wanted && !consume(0, hash_piece)) {
        std::lock_guard lk(mu);
        complete = false;
    }
    // Every piece as it was: the digest is the earlier one.
    if (taking && through) md5 = *through;
    // Both threads use this function's locals by reference, so they must end before any return.
    // After the joins `complete` and `read_errno` can be read without the lock.
    if (observer.joinable()) observer.join();
    reader.join();
    if (!complete) return base::Error("Failed to read local file for hash: hashing was stopped");
    if (read_errno != 0) return base::Error("Failed to read local file for hash: " + base::errno_text(read_errno));
    return md5_wanted ? md5.finish_hex() : std::string();
}

std::chrono::milliseconds upload_timeout(const ApiClient& api, std::uint64_t size) {
    // The cast to whole seconds drops any fraction of the configured minimum.
    auto min = std::chrono::duration_cast<std::chrono::seconds>(api.options().upload_min_timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(upload_time_limit(size, min));
}

}  // namespace kestro_vadu::api::files
