#include "blockmode/scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/md5.h"
#include "blockmode/file_io.h"

namespace kestro_vadu::blockmode::detail {
namespace {

unsigned log2_at_least(std::uint64_t n, unsigned min, unsigned max) {
    unsigned log2 = min;
    while (log2 < max && (std::uint64_t{1} << log2) < n) ++log2;
    return log2;
}

// Pieces of the runs that the bound's threads take in turn: small enough to
// share the work evenly and to stop soon once the bound is certain.
constexpr std::uint64_t kPiece = 1ull << 20;

struct Piece {
    std::uint64_t start = 0, end = 0;  // the window starts it covers
    std::uint64_t run_end = 0;         // where its run's bytes end
};

// The windows starting in the first `starts` bytes of the data whose weak
// signature and MD5 equal some candidate's, whether or not it was used.
// Four offsets a step, as the exact scan goes: a window four bytes on shares
// seven of its eight words.
std::uint64_t count_possible_matches(std::span<const std::uint8_t> data, std::uint64_t starts,
                                     const SignatureTable& table) {
    if (data.size() < kSubBlockSize) return 0;
    const std::uint64_t windows = std::min<std::uint64_t>(starts, data.size() - kSubBlockSize + 1);
    const SignatureTable::Filter filter = table.filter();
    const std::uint8_t* const d = data.data();
    std::uint64_t found = 0;
    auto test = [&](std::uint64_t w, std::uint32_t sig) {
        if (w >= windows || !filter.may_hold(sig)) return;
        const std::vector<SubBlockCandidate>* list = table.find(sig);
        if (list == nullptr) return;
        const std::string digest = base::md5_hex(data.subspan(static_cast<std::size_t>(w), kSubBlockSize));
        for (const auto& c : *list)
            if (c.md5 == digest) {
                ++found;
                return;
            }
    };
    // The last windows' signatures may need up to three bytes past the last
    // start; the window of 64 KiB that follows each start holds them.
    std::uint32_t s0 = native_signature(d), s1 = native_signature(d + 1), s2 = native_signature(d + 2),
                  s3 = native_signature(d + 3);
    for (std::uint64_t w = 0; w < windows; w += 4) {
        if (w > 0) {
            const std::uint8_t* p = d + w;
            s0 ^= load_native32(p - 4) ^ load_native32(p + 28);
            s1 ^= load_native32(p - 3) ^ load_native32(p + 29);
            s2 ^= load_native32(p - 2) ^ load_native32(p + 30);
            s3 ^= load_native32(p - 1) ^ load_native32(p + 31);
        }
        if (filter.may_hold_any(s0, s1, s2, s3)) {
            test(w, s0);
            test(w + 1, s1);
            test(w + 2, s2);
            test(w + 3, s3);
        }
    }
    return found;
}

}  // namespace

SignatureTable::SignatureTable(SubBlockIndex& index, const KnownWindows* known) : known_(known) {
    const std::uint64_t keys = index.size();
    filter_shift_ = 32 - log2_at_least(keys * kFilterBitsPerKey, kMinLog2Bits, kMaxLog2Bits);
    filter_.assign((std::size_t{1} << (32 - filter_shift_)) / 64, 0);
    const unsigned log2_slots = log2_at_least(keys * 2, 4, 31);
    slot_shift_ = 32 - log2_slots;
    slot_mask_ = (std::size_t{1} << log2_slots) - 1;
    sigs_.assign(slot_mask_ + 1, 0);
    lists_.assign(slot_mask_ + 1, nullptr);
    for (auto& [be_sig, list] : index) {
        if (be_sig == 0) continue;  // never looked up: a window of eight equal words
        const std::uint32_t sig = native_form(be_sig);
        const std::uint32_t h = hash(sig, filter_shift_);
        filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        std::size_t at = hash(sig, slot_shift_);
        while (sigs_[at] != 0) at = (at + 1) & slot_mask_;
        sigs_[at] = sig;
        lists_[at] = &list;
    }
}

base::Result<std::optional<std::uint64_t>> certainly_over_limit(
    int fd, const SignatureTable& table, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
    std::uint64_t uncovered, std::uint64_t unused, std::uint64_t limit, unsigned threads) {
    // Non-overlapping windows that start in a piece: at most one per 64 KiB
    // of it, rounded up.
    auto windows_in = [](const Piece& p) { return (p.end - p.start + kSubBlockSize - 1) / kSubBlockSize; };
    std::vector<Piece> pieces;
    std::uint64_t windows_left = 0;  // in the pieces not scanned yet
    for (const auto& [start, end] : runs)
        for (std::uint64_t at = start; at < end; at += kPiece) {
            pieces.push_back({at, std::min(end, at + kPiece), end});
            windows_left += windows_in(pieces.back());
        }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::uint64_t found = 0;
    std::optional<std::uint64_t> certain;
    int read_error = 0;

    // After a piece: the windows that could still be found are those counted
    // so far and those that fit in the pieces not scanned yet, and never more
    // than the unused candidates.
    auto settle = [&](const Piece& piece, std::uint64_t piece_found) {
        std::lock_guard lk(mu);
        found += piece_found;
        windows_left -= windows_in(piece);
        const std::uint64_t possible = std::min(unused, found + windows_left);
        const std::uint64_t saved = possible * kSubBlockSize;
        if (uncovered > saved && uncovered - saved > limit) {
            certain = uncovered - saved;
            stop = true;
        } else if (std::min(unused, found) * kSubBlockSize >= uncovered - std::min(uncovered, limit)) {
            stop = true;  // enough is found already: the bound can no longer tell
        }
    };
    auto worker = [&] {
        std::vector<std::uint8_t> buf(kPiece + kSubBlockSize);
        while (!stop) {
            const std::size_t i = next.fetch_add(1);
            if (i >= pieces.size()) return;
            const Piece& p = pieces[i];
            const auto want = static_cast<std::size_t>(std::min(p.run_end, p.end + kSubBlockSize - 1) - p.start);
            long long got = pread_full(fd, std::span<std::uint8_t>(buf.data(), want), p.start);
            if (got < 0) {
                std::lock_guard lk(mu);
                read_error = errno;
                stop = true;
                return;
            }
            const std::uint64_t hits = count_possible_matches(
                std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), p.end - p.start, table);
            settle(p, hits);
        }
    };

    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower
        }
    }
    worker();
    pool.clear();  // joins
    if (read_error != 0) return base::Error("Read error: " + base::errno_text(read_error));
    return certain;
}

}  // namespace kestro_vadu::blockmode::detail
