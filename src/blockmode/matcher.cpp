#include "blockmode/matcher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/md5.h"
#include "blockmode/file_io.h"
#include "blockmode/scan.h"

namespace kestro_vadu::blockmode {
namespace {

constexpr std::size_t kMatchBuffer = 524'288;

using detail::load_native32;
using detail::native_signature;
using detail::SignatureTable;

struct BufferEnd {
    std::size_t pos = 0;                // where the scan stood
    std::optional<std::uint64_t> jump;  // file offset just past a match that ended the buffer
    std::uint64_t matches = 0;          // candidates matched in this buffer
};

// Tests every offset of the buffer whose 64 KiB window lies inside it, four
// offsets a step. The signatures are only ever computed for offsets whose
// window fits, so nothing past the buffer's filled part is read.
BufferEnd scan_buffer(std::span<const std::uint8_t> buf, std::uint64_t base, const SignatureTable& table) {
    const std::size_t n = buf.size();
    BufferEnd out;
    std::size_t pos = 0;
    if (n < kSubBlockSize) return out;
    const SignatureTable::Filter filter = table.filter();
    const std::uint8_t* const d = buf.data();
    std::uint32_t s0, s1, s2, s3;  // the windows at pos, pos + 1, pos + 2, pos + 3
    auto start_at = [&](std::size_t at) {
        s0 = native_signature(d + at);
        s1 = native_signature(d + at + 1);
        s2 = native_signature(d + at + 2);
        s3 = native_signature(d + at + 3);
    };
    // Four bytes on: each window loses its first word and gains one.
    auto advance = [&] {
        pos += 4;
        if (pos + kSubBlockSize > n) return;
        const std::uint8_t* p = d + pos;
        s0 ^= load_native32(p - 4) ^ load_native32(p + 28);
        s1 ^= load_native32(p - 3) ^ load_native32(p + 29);
        s2 ^= load_native32(p - 2) ^ load_native32(p + 30);
        s3 ^= load_native32(p - 1) ^ load_native32(p + 31);
    };
    start_at(0);
    while (pos + kSubBlockSize <= n) {
        // Nearly every step: none of the four offsets can hold a signature
        // of the index, which one branch tells.
        if (!filter.may_hold_any(s0, s1, s2, s3)) {
            advance();
            continue;
        }
        const std::uint32_t step[4] = {s0, s1, s2, s3};
        bool moved = false;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!filter.may_hold(step[i])) continue;
            std::vector<SubBlockCandidate>* list = table.find(step[i]);
            if (list == nullptr) continue;
            const std::size_t w = pos + i;
            if (w + kSubBlockSize > n) {
                // The window runs past this buffer: the next one starts here.
                out.pos = w;
                return out;
            }
            SubBlockCandidate* hit = table.known_at(base + w, *list);
            if (hit == nullptr) {
                const std::string digest = base::md5_hex(buf.subspan(w, kSubBlockSize));
                for (auto& c : *list)
                    if (!c.used && c.md5 == digest) {
                        hit = &c;
                        break;
                    }
            }
            if (hit == nullptr) continue;
            hit->used = true;
            hit->matched_offset = base + w;
            ++out.matches;
            const std::size_t next = w + kSubBlockSize;
            if (next >= n) {
                out.pos = pos;
                out.jump = base + next;
                return out;
            }
            pos = next;
            if (pos + kSubBlockSize <= n) start_at(pos);
            moved = true;
            break;
        }
        if (!moved) advance();
    }
    out.pos = pos;
    return out;
}

// What the rest of a scan can still save. A plan's new bytes are the bytes
// of the new file that no copy produces: each sub-block found saves at most
// 64 KiB of them, and no more can be found than unused candidates or whole
// windows in the bytes still to scan. Once even that leaves more new bytes
// than the limit, scanning on cannot make the plan fit.
struct NewBytesBudget {
    std::uint64_t limit = 0;
    std::uint64_t uncovered = 0;  // bytes of the new file that no block copy produces
    std::uint64_t matched = 0;    // sub-blocks found so far
    std::uint64_t unused = 0;     // candidates not found yet
    std::uint64_t later = 0;      // bytes of the runs after the one being scanned

    std::uint64_t lower_bound(std::uint64_t ahead) const {
        const std::uint64_t can_still_match = std::min(unused, ahead / kSubBlockSize);
        const std::uint64_t saved = (matched + can_still_match) * kSubBlockSize;
        return uncovered > saved ? uncovered - saved : 0;
    }
};

// Scans [start, end) of the open file (or up to its end) through `buf`.
// With a budget it stops early, once the plan can no longer stay within the
// budget's limit, and answers the offset where it stopped.
base::Result<std::optional<std::uint64_t>> scan_range(int fd, const SignatureTable& table,
                                                      std::vector<std::uint8_t>& buf, std::uint64_t start,
                                                      std::uint64_t end, NewBytesBudget* budget) {
    auto over = [&](std::uint64_t at) {
        return budget && budget->lower_bound(budget->later + (end - at)) > budget->limit;
    };
    if (over(start)) return start;
    if (!detail::seek_to(fd, start)) return base::Error("Seek failed: " + base::errno_text(errno));
    std::uint64_t base = start;
    while (base < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - base, buf.size()));
        long long got = detail::read_full(fd, std::span<std::uint8_t>(buf.data(), want));
        if (got < 0) return base::Error("Read error: " + base::errno_text(errno));
        const auto n = static_cast<std::size_t>(got);
        if (n == 0) return std::nullopt;
        BufferEnd stop = scan_buffer(std::span<const std::uint8_t>(buf.data(), n), base, table);
        if (budget) {
            budget->matched += stop.matches;
            budget->unused -= std::min(budget->unused, stop.matches);
        }
        if (n < want || base + n >= end) return std::nullopt;
        base = stop.jump ? *stop.jump : base + stop.pos;
        if (over(base)) return base;
        if (!detail::seek_to(fd, base)) return base::Error("Seek failed: " + base::errno_text(errno));
    }
    return std::nullopt;
}

std::uint64_t unused_candidates(const SubBlockIndex& index) {
    std::uint64_t n = 0;
    for (const auto& [_, list] : index)
        for (const auto& c : list) n += c.used ? 0 : 1;
    return n;
}

int kind_rank(const BlockAction& a) {
    if (std::holds_alternative<CopyBlock>(a)) return 0;
    if (std::holds_alternative<CopySubBlock>(a)) return 1;
    return 2;
}

std::uint64_t offset_of(const BlockAction& a) {
    return std::visit([](const auto& x) { return x.offset; }, a);
}

void sort_plan(BlockPlan& plan) {
    std::stable_sort(plan.begin(), plan.end(), [](const BlockAction& a, const BlockAction& b) {
        int ka = kind_rank(a), kb = kind_rank(b);
        if (ka != kb) return ka < kb;
        return offset_of(a) < offset_of(b);
    });
}

// The lowest index of each distinct hash text; an empty one (a hash not
// known yet) matches nothing.
std::unordered_map<std::string_view, std::uint32_t> first_indexes(std::span<const std::string> list) {
    std::unordered_map<std::string_view, std::uint32_t> map;
    map.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].empty()) map.emplace(list[i], static_cast<std::uint32_t>(i));
    return map;
}

// An inclusive byte range of the new file that a copy produces.
using Covered = std::pair<std::uint64_t, std::uint64_t>;

// New bytes for [offset, offset + length); a gap longer than an AddBlock can
// say is cut in pieces.
void add_new_bytes(BlockPlan& plan, std::uint64_t offset, std::uint64_t length) {
    constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
    while (length > 0) {
        std::uint64_t piece = std::min(length, kMaxLength);
        plan.push_back(AddBlock{offset, static_cast<std::uint32_t>(piece)});
        offset += piece;
        length -= piece;
    }
}

void gap_walk(std::vector<Covered>& covered, std::uint64_t size, BlockPlan& plan) {
    std::stable_sort(covered.begin(), covered.end(),
                     [](const Covered& a, const Covered& b) { return a.first < b.first; });
    std::uint64_t w = 0;
    for (const auto& [s, e] : covered) {
        if (s > w) add_new_bytes(plan, w, s - w);
        w = e + 1;
    }
    if (w < size) add_new_bytes(plan, w, size - w);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint32_t>& blocks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t b : blocks) {
        if (!runs.empty() && runs.back().second + 1 == b)
            runs.back().second = b;
        else
            runs.emplace_back(b, b);
    }
    return runs;
}

// Scans the local file for the runs of differing blocks. With a limit, the
// planning stops as soon as the plan is certain to carry more new bytes than
// that: "{} new bytes is too much for one block transfer — use a full
// transfer", with the new bytes already certain.
base::Result<void> scan_runs(const std::filesystem::path& path, SubBlockIndex& index,
                             const std::vector<std::uint32_t>& differing, std::uint64_t new_file_size,
                             std::uint64_t limit, const KnownWindows* known = nullptr) {
    detail::Fd fd = detail::open_read(path);
    if (!fd) return base::Error("Cannot open file for matching: " + base::errno_text(errno));
    if (index.empty()) return {};  // no window can match: nothing to read

    const auto runs = runs_of(differing);
    std::optional<NewBytesBudget> budget;
    if (limit != kNoNewBytesLimit) {
        budget.emplace();
        budget->limit = limit;
        for (std::uint32_t g : differing) {
            const std::uint64_t at = std::uint64_t{g} * kBlockSize;
            if (at < new_file_size) budget->uncovered += std::min(kBlockSize, new_file_size - at);
        }
        budget->unused = unused_candidates(index);
        for (const auto& [first, last] : runs) budget->later += (std::uint64_t{last} - first + 1) * kBlockSize;
    }
    const SignatureTable table(index, known);
    if (budget && budget->uncovered > limit && worker_threads() > 1) {
        // More bytes differ than the limit allows: whether the sub-blocks
        // still to be found could make up for that is told on every core
        // first, so that a change too large for a block transfer is refused
        // in a fraction of the exact scan's time.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> byte_runs;
        for (const auto& [first, last] : runs)
            byte_runs.emplace_back(std::uint64_t{first} * kBlockSize, (std::uint64_t{last} + 1) * kBlockSize);
        auto certain = detail::certainly_over_limit(fd.get(), table, byte_runs, budget->uncovered, budget->unused,
                                                    limit, worker_threads());
        if (!certain) return certain.error();
        if (*certain) return base::Error(too_much_text(**certain));
    }
    std::vector<std::uint8_t> buf(kMatchBuffer);
    for (const auto& [first, last] : runs) {
        const std::uint64_t start = std::uint64_t{first} * kBlockSize, end = (std::uint64_t{last} + 1) * kBlockSize;
        if (budget) budget->later -= end - start;
        auto scanned = scan_range(fd.get(), table, buf, start, end, budget ? &*budget : nullptr);
        if (!scanned) return scanned.error();
        if (*scanned) return base::Error(too_much_text(budget->lower_bound(budget->later + (end - **scanned))));
    }
    return {};
}

// Block copies for every block of `wanted` that `have` holds somewhere; the
// others are returned as differing.
std::vector<std::uint32_t> copy_equal_blocks(std::span<const std::string> wanted, std::span<const std::string> have,
                                             BlockPlan& plan, std::vector<Covered>& covered) {
    auto have_at = first_indexes(have);
    std::vector<std::uint32_t> differing;
    for (std::size_t g = 0; g < wanted.size(); ++g) {
        auto it = have_at.find(wanted[g]);
        if (it == have_at.end()) {
            differing.push_back(static_cast<std::uint32_t>(g));
            continue;
        }
        std::uint64_t offset = std::uint64_t{g} * kBlockSize;
        plan.push_back(CopyBlock{it->second, offset});
        covered.emplace_back(offset, offset + kBlockSize - 1);
    }
    return differing;
}

}  // namespace

std::uint64_t new_bytes(const BlockPlan& plan) {
    std::uint64_t sum = 0;
    for (const auto& a : plan)
        if (const auto* add = std::get_if<AddBlock>(&a)) sum += add->length;
    return sum;
}

std::string too_much_text(std::uint64_t new_bytes) {
    return fmt::format("{} new bytes is too much for one block transfer — use a full transfer", new_bytes);
}

base::Result<void> check_new_bytes(const BlockPlan& plan, std::uint64_t limit) {
    std::uint64_t n = new_bytes(plan);
    if (n > limit) return base::Error(too_much_text(n));
    return {};
}

std::vector<std::uint32_t> blocks_missing_from(std::span<const std::string> a, std::span<const std::string> b) {
    std::unordered_set<std::string_view> in_b(b.begin(), b.end());
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].empty() || !in_b.contains(a[i])) out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

base::Result<void> match_blocks(const std::filesystem::path& path, SubBlockIndex& index, std::uint64_t start,
                                std::uint64_t end) {
    detail::Fd fd = detail::open_read(path);
    if (!fd) return base::Error("Cannot open file for matching: " + base::errno_text(errno));
    if (index.empty()) return {};  // no window can match: nothing to read
    const SignatureTable table(index);
    std::vector<std::uint8_t> buf(kMatchBuffer);
    auto scanned = scan_range(fd.get(), table, buf, start, end, nullptr);
    if (!scanned) return scanned.error();
    return {};
}

base::Result<BlockPlan> diff_upload_blocks(std::span<const std::string> local_hashes,
                                           std::span<const std::string> server_hashes,
                                           const std::filesystem::path& local_path, std::uint64_t local_size,
                                           SubBlockIndex* index, std::uint64_t new_bytes_limit,
                                           const KnownWindows* known) {
    BlockPlan plan;
    std::vector<Covered> covered;
    std::vector<std::uint32_t> differing = copy_equal_blocks(local_hashes, server_hashes, plan, covered);
    if (differing.empty()) return plan;

    if (blocks_missing_from(server_hashes, local_hashes).empty()) {
        // The server lost no block, so each changed block travels whole.
        for (std::uint32_t g : differing) {
            std::uint64_t offset = std::uint64_t{g} * kBlockSize;
            if (offset >= local_size) continue;  // a hash list longer than the file
            add_new_bytes(plan, offset, std::min(kBlockSize, local_size - offset));
        }
        sort_plan(plan);
        return plan;
    }

    if (index != nullptr) {
        auto scanned = scan_runs(local_path, *index, differing, local_size, new_bytes_limit, known);
        if (!scanned) return scanned.error();
        for (const auto& [_, candidates] : *index)
            for (const auto& c : candidates) {
                if (!c.used) continue;
                plan.push_back(CopySubBlock{c.sub_block, c.matched_offset});
                covered.emplace_back(c.matched_offset, c.matched_offset + kSubBlockSize - 1);
            }
    }
    gap_walk(covered, local_size, plan);
    sort_plan(plan);
    return plan;
}

base::Result<BlockPlan> diff_download_blocks(std::span<const std::string> server_hashes,
                                             std::span<const std::string> local_hashes,
                                             const std::filesystem::path& local_path, std::uint64_t server_size,
                                             SubBlockIndex* index, std::uint64_t new_bytes_limit) {
    BlockPlan plan;
    std::vector<Covered> covered;
    std::vector<std::uint32_t> differing = copy_equal_blocks(server_hashes, local_hashes, plan, covered);
    if (differing.empty()) return plan;

    if (index != nullptr && !blocks_missing_from(local_hashes, server_hashes).empty()) {
        // The local copy is scanned where the server's differing blocks lie.
        auto scanned = scan_runs(local_path, *index, differing, server_size, new_bytes_limit);
        if (!scanned) return scanned.error();
        for (const auto& [_, candidates] : *index)
            for (const auto& c : candidates) {
                if (!c.used) continue;
                plan.push_back(CopySubBlock{c.sub_block, c.matched_offset});
                std::uint64_t dest = std::uint64_t{c.sub_block} * kSubBlockSize;
                covered.emplace_back(dest, dest + kSubBlockSize - 1);
            }
    }
    gap_walk(covered, server_size, plan);
    sort_plan(plan);
    return plan;
}

}  // namespace kestro_vadu::blockmode
