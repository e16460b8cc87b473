/*
 * Makes reproducible test contents, computes the hashes and sub-block index a server would hand
 * out, and decodes an upload body into the new file content. The decoder walks the body once with
 * a cursor: the header, then actions until the bytes run out, each copying from the body or from
 * the server's copy into a buffer of the announced size. A parallel map records which bytes were
 * written, and the result is returned only without gaps and with the header's MD5.
 */
#include "blockmode_fixtures.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/md5.h"

namespace kestro_vadu::blockmode::testing {

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t v = gen();
        std::memcpy(out.data() + i, &v, 4);
    }
    // The last one to three bytes take a draw each: n = 10 uses two words, then the low bytes of
    // two more draws.
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
    return out;
}

void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string md5_text(std::span<const std::uint8_t> data) {
    return base::md5_hex(data);
}

std::vector<std::string> block_hashes_of(std::span<const std::uint8_t> data) {
    std::vector<std::string> out;
    // The last block is hashed at its real length: 2,621,440 bytes give two full blocks and one of
    // 524,288. Empty data gives no hashes.
    for (std::size_t at = 0; at < data.size(); at += kBlockSize)
        out.push_back(md5_text(data.subspan(at, std::min<std::size_t>(kBlockSize, data.size() - at))));
    return out;
}

SubBlockIndex server_index(std::span<const std::uint8_t> server_copy, std::span<const std::uint32_t> blocks) {
    // Computed here from first principles rather than through the library's
    // own signature code, so that a fault there cannot hide itself.
    std::vector<std::vector<SubBlockSig>> lists;
    for (std::uint32_t b : blocks) {
        std::vector<SubBlockSig> list;
        for (std::uint64_t at = std::uint64_t{b} * kBlockSize;
             at < std::min<std::uint64_t>(server_copy.size(), (std::uint64_t{b} + 1) * kBlockSize);
             at += kSubBlockSize) {
            auto sub = server_copy.subspan(at, std::min<std::size_t>(kSubBlockSize, server_copy.size() - at));
            std::uint32_t x = 0;
            // The XOR of the first 32 bytes as eight big-endian words; a shorter sub-block keeps
            // 0.
            if (sub.size() >= 32)
                for (int w = 0; w < 8; ++w)
                    x ^= (std::uint32_t{sub[4 * w]} << 24) | (std::uint32_t{sub[4 * w + 1]} << 16) |
                         (std::uint32_t{sub[4 * w + 2]} << 8) | std::uint32_t{sub[4 * w + 3]};
            list.push_back(SubBlockSig{x, md5_text(sub)});
        }
        // A block past the end of the copy still adds an empty list, so lists stays parallel to
        // blocks.
        lists.push_back(std::move(list));
    }
    SubBlockIndex index;
    add_sub_block_signatures(index, blocks, lists);
    return index;
}

namespace {
struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t at = 0;
    bool need(std::size_t n) const { return b.size() - at >= n; }
    // Little-endian, so DD CC BB AA reads as 0xAABBCCDD. There is no bounds check here: need() has
    // to come first.
    std::uint64_t le(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
        at += bytes;
        return v;
    }
};
}  // namespace

base::Result<Bytes> apply_upload_body(std::span<const std::uint8_t> body, std::span<const std::uint8_t> server_copy) {
    Reader r{body};
    if (!r.need(29) || r.le(1) != 1) return base::Error("not an existing-file body");
    r.le(4);  // file id
    auto md5 = body.subspan(r.at, 16);
    r.at += 16;
    std::uint64_t size = r.le(8);
    Bytes out(size);
    std::vector<bool> written(size, false);
    auto put = [&](std::uint64_t dest, std::span<const std::uint8_t> data) -> bool {
        // Testing dest first keeps size - dest from wrapping. With size 10, three bytes at 8 are
        // refused because 3 > 2.
        if (dest > size || data.size() > size - dest) return false;
        std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(dest));
        std::fill(written.begin() + static_cast<std::ptrdiff_t>(dest),
                  written.begin() + static_cast<std::ptrdiff_t>(dest + data.size()), true);
        return true;
    };
    while (r.at < body.size()) {
        // 13 covers the tag and both fields of an action, 8 + 4 or 4 + 8 bytes; the new bytes of
        // an AddBlock are checked apart.
        if (!r.need(13)) return base::Error("truncated action");
        auto tag = r.le(1);
        if (tag == 0) {
            std::uint64_t offset = r.le(8);
            std::uint64_t length = r.le(4);
            if (!r.need(length)) return base::Error("truncated AddBlock data");
            if (!put(offset, body.subspan(r.at, length))) return base::Error("AddBlock outside the file");
            r.at += length;
        } else if (tag == 1) {
            std::uint64_t block = r.le(4);
            std::uint64_t offset = r.le(8);
            std::uint64_t from = block * kBlockSize;
            if (from >= server_copy.size()) return base::Error("CopyBlock of a missing block");
            auto src = server_copy.subspan(from, std::min<std::size_t>(kBlockSize, server_copy.size() - from));
            // Clipped at the new file's end: a full block put at 1 MiB of a 1.5 MiB file gives
            // 524,288 bytes. The inner min keeps the subtraction from wrapping for an offset past
            // the end, which put then refuses.
            if (!put(offset, src.subspan(0, std::min<std::size_t>(src.size(), size - std::min(size, offset)))))
                return base::Error("CopyBlock outside the file");
        } else if (tag == 2) {
            std::uint64_t sub = r.le(4);
            std::uint64_t offset = r.le(8);
            std::uint64_t from = sub * kSubBlockSize;
            // Whole sub-blocks only: a short tail of the server's copy cannot be a source.
            if (from + kSubBlockSize > server_copy.size()) return base::Error("CopySubBlock of a missing sub-block");
            if (!put(offset, server_copy.subspan(from, kSubBlockSize)))
                return base::Error("CopySubBlock outside the file");
        } else {
            return base::Error("unknown tag");
        }
    }
    // Needed besides the MD5: gaps hold zeros, so one where the content is zero too would pass the
    // digest. Overlapping writes are allowed, and the last one wins.
    if (std::find(written.begin(), written.end(), false) != written.end()) return base::Error("bytes left unwritten");
    auto digest = base::md5_bytes(out);
    if (!std::equal(digest.begin(), digest.end(), md5.begin())) return base::Error("MD5 of the result differs");
    return out;
}

}  // namespace kestro_vadu::blockmode::testing
