#pragma once
// What the sub-block scan works with: the weak signatures in the
// processor's byte order, the index laid out for a look-up at every byte
// offset, and a bound, found on several threads, that tells early when a
// plan cannot keep within a limit of new bytes whatever the exact scan finds.

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "blockmode/signatures.h"

namespace kestro_vadu::blockmode::detail {

// The word at p in the processor's own byte order.
inline std::uint32_t load_native32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The scan keeps each weak signature in the processor's byte order: XOR
// commutes with reordering the bytes, so the XOR of the words loaded as they
// are is the signature with its bytes in that order, and rolling needs no
// byte swaps. This is the signature of the 32 bytes at p in that form.
inline std::uint32_t native_signature(const std::uint8_t* p) {
    std::uint32_t s = 0;
    for (std::size_t w = 0; w < kWeakWindow; w += 4) s ^= load_native32(p + w);
    return s;
}

// A signature (a big-endian word's value) in that form.
inline std::uint32_t native_form(std::uint32_t sig) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(sig >> 24), static_cast<std::uint8_t>(sig >> 16),
                                   static_cast<std::uint8_t>(sig >> 8), static_cast<std::uint8_t>(sig)};
    return load_native32(bytes);
}

// The index's signatures laid out for the scan, which looks one up at every
// byte offset; keyed by their form in the processor's byte order. A bit per hashed signature rules out nearly every
// offset with one multiply and one bit test; the few offsets that pass find their list by open addressing in a flat
// array, without the division and the pointer chasing of the hash map. Both are sized to the index: a small index keeps
// tables that stay in the processor's nearest caches.
class SignatureTable {
public:
    // The candidates' lists stay in the index, which must outlive the table,
    // as must the known windows.
    explicit SignatureTable(SubBlockIndex& index, const KnownWindows* known = nullptr);

    // The bit filter, for the scan's inner loop to keep in registers.
    struct Filter {
        const std::uint64_t* bits;
        unsigned shift;
        bool may_hold(std::uint32_t sig) const { return bit(sig) != 0; }
        // Four offsets in one test: the bits are or-ed, not short-circuited,
        // so the loop takes one branch per four offsets.
        bool may_hold_any(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
            return (bit(a) | bit(b) | bit(c) | bit(d)) != 0;
        }
        std::uint64_t bit(std::uint32_t sig) const {
            const std::uint32_t h = hash(sig, shift);
            return (bits[h >> 6] >> (h & 63)) & 1;
        }
    };
    Filter filter() const { return Filter{filter_.data(), filter_shift_}; }
    std::vector<SubBlockCandidate>* find(std::uint32_t sig) const {
        for (std::size_t at = hash(sig, slot_shift_);; at = (at + 1) & slot_mask_) {
            if (sigs_[at] == sig) return lists_[at];
            if (sigs_[at] == 0) return nullptr;
        }
    }
    // The unused candidate of the list known to hold the window at that
    // offset of the local file, if any.
    SubBlockCandidate* known_at(std::uint64_t offset, std::vector<SubBlockCandidate>& list) const {
        if (known_ == nullptr) return nullptr;
        auto it = known_->find(offset);
        if (it == known_->end()) return nullptr;
        for (auto& c : list)
            if (!c.used && c.sub_block == it->second) return &c;
        return nullptr;
    }

private:
    static constexpr std::uint64_t kFilterBitsPerKey = 64;
    static constexpr unsigned kMinLog2Bits = 16;  // 8 KiB
    static constexpr unsigned kMaxLog2Bits = 24;  // 2 MiB
    static std::uint32_t hash(std::uint32_t sig, unsigned shift) { return (sig * 0x9E3779B1u) >> shift; }

    unsigned filter_shift_ = 16;
    std::vector<std::uint64_t> filter_;
    unsigned slot_shift_ = 28;
    std::size_t slot_mask_ = 0;
    std::vector<std::uint32_t> sigs_;
    std::vector<std::vector<SubBlockCandidate>*> lists_;
    const KnownWindows* known_ = nullptr;
};

// Whether the plan of the runs (byte ranges [first, end) of the local file,
// scanned for the index's sub-blocks) is certain to carry more than `limit`
// new bytes, `uncovered` being its new bytes before any sub-block is found
// and `unused` the candidates not found yet. The runs are read in pieces on
// up to `threads` threads without marking anything: every window whose weak
// signature and MD5 equal some candidate's counts as found, which can only
// overstate what the exact scan finds. The new bytes already certain when it
// is sure; none when it cannot tell (the exact scan then decides). Errors:
// "Read error: {}".
base::Result<std::optional<std::uint64_t>> certainly_over_limit(
    int fd, const SignatureTable& table, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
    std::uint64_t uncovered, std::uint64_t unused, std::uint64_t limit, unsigned threads);

}  // namespace kestro_vadu::blockmode::detail
