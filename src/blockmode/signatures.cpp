#include "blockmode/signatures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "base/md5.h"
#include "blockmode/file_io.h"

namespace kestro_vadu::blockmode {
namespace {

constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

void lower_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
}

unsigned pick_threads(int fd, unsigned requested) {
    if (requested != 0) return requested;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return 1;
    std::uint64_t blocks = (static_cast<std::uint64_t>(st.st_size) + kBlockSize - 1) / kBlockSize;
    return static_cast<unsigned>(std::min<std::uint64_t>(blocks, worker_threads()));
}

// Reads every master block of the file and hands each to describe(), on
// several threads. The outcome is that of reading the file front to back:
// the blocks end at the first short or empty read, and a read error counts
// only when it comes before that end.
template <class T, class Describe>
base::Result<std::vector<T>> scan_blocks(const std::filesystem::path& path, unsigned threads, Describe describe) {
    detail::Fd fd = detail::open_read(path);
    if (!fd) return base::Error("Cannot open file for hashing: " + base::errno_text(errno));
    threads = pick_threads(fd.get(), threads);

    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> stop_at{kNoBlock};  // no block at or after it is read
    std::atomic<std::uint64_t> file_end{kNoBlock};
    std::mutex error_mu;
    std::uint64_t error_block = kNoBlock;
    int error_code = 0;

    std::vector<std::vector<std::pair<std::uint64_t, T>>> found(threads);
    auto worker = [&](unsigned w) {
        std::vector<std::uint8_t> buf(kBlockSize);
        while (true) {
            std::uint64_t i = next.fetch_add(1);
            if (i >= stop_at.load()) return;
            long long n = detail::pread_full(fd.get(), buf, i * kBlockSize);
            if (n < 0) {
                int e = errno;
                {
                    std::lock_guard lock(error_mu);
                    if (i < error_block) {
                        error_block = i;
                        error_code = e;
                    }
                }
                lower_to(stop_at, i);
                return;
            }
            auto got = static_cast<std::size_t>(n);
            if (got == 0) {
                lower_to(file_end, i);
                lower_to(stop_at, i);
                return;
            }
            found[w].emplace_back(i, describe(std::span<const std::uint8_t>(buf.data(), got)));
            if (got < kBlockSize) {
                lower_to(file_end, i + 1);
                lower_to(stop_at, i + 1);
                return;
            }
        }
    };

    std::vector<std::jthread> pool;
    for (unsigned w = 1; w < threads; ++w) {
        try {
            pool.emplace_back(worker, w);
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower
        }
    }
    worker(0);
    pool.clear();  // joins

    std::uint64_t end = file_end.load();
    if (error_block != kNoBlock && error_block < end)
        return base::Error("Read error during block hashing: " + base::errno_text(error_code));

    std::uint64_t count = 0;
    for (const auto& list : found)
        for (const auto& [i, _] : list)
            if (i < end) count = std::max(count, i + 1);
    std::vector<T> out(count);
    for (auto& list : found)
        for (auto& [i, value] : list)
            if (i < end) out[i] = std::move(value);
    return out;
}

std::vector<SubBlockSig> describe_sub_blocks(std::span<const std::uint8_t> block) {
    std::vector<SubBlockSig> sigs;
    sigs.reserve(kSubBlocksPerBlock);
    for (std::size_t at = 0; at < block.size(); at += kSubBlockSize) {
        auto sub = block.subspan(at, std::min<std::size_t>(kSubBlockSize, block.size() - at));
        std::uint32_t weak = sub.size() >= kWeakWindow ? weak_signature(sub.data()) : 0;
        sigs.push_back(SubBlockSig{weak, base::md5_hex(sub)});
    }
    return sigs;
}

}  // namespace

unsigned worker_threads() {
    // The cores this process may run on (fewer than the machine's when it was
    // started on a chosen set of them): more threads than that only take
    // turns. On a large machine two cores are left to the user's other
    // programs; hashing from the page cache is bound by the processor, so
    // every other core shortens it.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return cores <= 8 ? cores : std::max(8u, cores - 2);
}

std::uint32_t weak_signature(const std::uint8_t* p) {
    std::uint32_t s = 0;
    for (std::size_t w = 0; w < kWeakWindow; w += 4) s ^= load_be32(p + w);
    return s;
}

WeakSignatures xor_signatures(std::span<const std::uint8_t> buf, std::size_t pos) {
    const std::uint8_t* p = buf.data() + pos;
    return {weak_signature(p), weak_signature(p + 1), weak_signature(p + 2), weak_signature(p + 3)};
}

base::Result<std::vector<std::string>> block_md5_list(const std::filesystem::path& path, unsigned threads) {
    return scan_blocks<std::string>(path, threads,
                                    [](std::span<const std::uint8_t> block) { return base::md5_hex(block); });
}

base::Result<FileSignatures> file_signatures(const std::filesystem::path& path, unsigned threads) {
    using Described = std::pair<std::string, std::vector<SubBlockSig>>;
    auto blocks = scan_blocks<Described>(path, threads, [](std::span<const std::uint8_t> block) {
        return Described{base::md5_hex(block), describe_sub_blocks(block)};
    });
    if (!blocks) return blocks.error();
    FileSignatures out;
    out.block_md5s.reserve(blocks->size());
    out.sub_blocks.reserve(blocks->size());
    for (auto& [md5, subs] : *blocks) {
        out.block_md5s.push_back(std::move(md5));
        out.sub_blocks.push_back(std::move(subs));
    }
    return out;
}

void add_sub_block_signatures(SubBlockIndex& index, std::span<const std::uint32_t> blocks,
                              const std::vector<std::vector<SubBlockSig>>& lists) {
    std::size_t n = std::min(blocks.size(), lists.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto& list = lists[k];
        // A block has 16 sub-blocks: an entry past them would be numbered as
        // a sub-block of the next block.
        const std::size_t count = std::min<std::size_t>(list.size(), kSubBlocksPerBlock);
        for (std::size_t i = 0; i < count; ++i) {
            const SubBlockSig& sig = list[i];
            if (sig.xor_value == 0) continue;
            auto number = static_cast<std::uint32_t>(blocks[k] * kSubBlocksPerBlock + i);
            index[sig.xor_value].push_back(SubBlockCandidate{sig.md5, number, 0, false});
        }
    }
}

}  // namespace kestro_vadu::blockmode
