#pragma once
// How both sides describe a file without moving it: the MD5 of every 1 MiB
// master block, and for chosen blocks the signatures of their 64 KiB
// sub-blocks (a cheap weak signature that finds a sub-block at any offset,
// confirmed by its MD5).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "blockmode/records.h"

namespace kestro_vadu::blockmode {

inline constexpr std::uint64_t kBlockSize = 1'048'576;
inline constexpr std::uint64_t kSubBlockSize = 65'536;
inline constexpr std::uint32_t kSubBlocksPerBlock = 16;
inline constexpr std::size_t kWeakWindow = 32;

// The big-endian 32-bit word at p.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The weak signature of the 32 bytes at p: the XOR of their eight big-endian
// 32-bit words.
std::uint32_t weak_signature(const std::uint8_t* p);

using WeakSignatures = std::array<std::uint32_t, 4>;

// The signatures of the windows at pos, pos + 1, pos + 2 and pos + 3.
// Requires pos + 35 <= buf.size().
WeakSignatures xor_signatures(std::span<const std::uint8_t> buf, std::size_t pos);

// Turns the signatures of the windows at pos - 4 .. pos - 1 into those at
// pos .. pos + 3 with two word XORs each. Requires pos >= 4 and
// pos + 35 <= buf.size(). Inline: the scan calls it every four bytes.
inline void roll_xor_signatures(std::span<const std::uint8_t> buf, std::size_t pos, WeakSignatures& sigs) {
    const std::uint8_t* p = buf.data() + pos;
    for (std::size_t i = 0; i < 4; ++i) sigs[i] ^= load_be32(p - 4 + i) ^ load_be32(p + 28 + i);
}

// Threads for work spread over the blocks of a file: the cores this process
// may run on, two fewer on a machine of more than eight.
unsigned worker_threads();

// The MD5 of each master block of the file, in order, as lower-case hex. The
// blocks are independent, so they are hashed on several threads (threads = 0
// picks a count from the machine and the file size; 1 reads the file once,
// front to back, on the calling thread). Each thread holds one 1 MiB buffer.
// Errors: "Cannot open file for hashing: {}", "Read error during block
// hashing: {}".
base::Result<std::vector<std::string>> block_md5_list(const std::filesystem::path& path, unsigned threads = 0);

// Both descriptions of a whole file as the server gives them: the master
// block MD5s and, per block, the signatures of its sub-blocks (a last
// sub-block shorter than 64 KiB is described by the bytes it has; one shorter
// than 32 bytes has the weak signature 0).
struct FileSignatures {
    std::vector<std::string> block_md5s;
    std::vector<std::vector<SubBlockSig>> sub_blocks;
};
base::Result<FileSignatures> file_signatures(const std::filesystem::path& path, unsigned threads = 0);

// One server sub-block the matcher may find in the local file.
struct SubBlockCandidate {
    std::string md5;              // as the server wrote it; compared exactly
    std::uint32_t sub_block = 0;  // block index * 16 + position in the block
    std::uint64_t matched_offset = 0;
    bool used = false;
    bool operator==(const SubBlockCandidate&) const = default;
};

// The server sub-blocks of one planning step by weak signature; within a
// signature the candidates keep the order in which they were added.
using SubBlockIndex = std::unordered_map<std::uint32_t, std::vector<SubBlockCandidate>>;

// Windows of the local file known to hold the bytes of a server sub-block:
// the window's offset, and the sub-block (block index * 16 + position).
using KnownWindows = std::unordered_map<std::uint64_t, std::uint32_t>;

// Adds the signatures the server answered for the requested blocks: the k-th
// list belongs to blocks[k]. Signatures with xor 0 add nothing but keep their
// place in the numbering; lists beyond the requested blocks are ignored.
void add_sub_block_signatures(SubBlockIndex& index, std::span<const std::uint32_t> blocks,
                              const std::vector<std::vector<SubBlockSig>>& lists);

}  // namespace kestro_vadu::blockmode
