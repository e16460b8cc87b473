/*
 * Decodes a minidump file so that tests can look into it. read_minidump() loads all bytes, walks
 * the stream directory and decodes the stream types it knows through Cursor, which checks its
 * reads against the file's size. A failed check throws inside and ends as text in error, with
 * everything decoded up to then kept. The lookups stream(), read() and thread() then work on that
 * result.
 */
#include "support/minidump_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestro_vadu::testing {

namespace {

// Refers to the bytes without owning them, so they must outlive it.
struct Cursor {
    const std::vector<std::uint8_t>& b;
    std::uint64_t get(std::uint64_t at, int size) const {
        if (at + static_cast<std::uint64_t>(size) > b.size())
            throw std::runtime_error("read past the end at " + std::to_string(at));
        std::uint64_t v = 0;
        // Values are little-endian, so the bytes are taken from the last to the first: 4d 44 4d 50
        // gives 0x504d444d.
        for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::uint64_t>(i)];
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return get(at, 8); }
    Minidump::Location loc(std::uint64_t at) const { return {u32(at), u32(at + 4)}; }
    // The length in front counts bytes, not characters: "AB" has length 4, with its units at rva +
    // 4 and rva + 6. A unit outside ASCII becomes "?".
    std::string string16(std::uint32_t rva) const {
        const std::uint32_t len = u32(rva);
        std::string out;
        for (std::uint32_t i = 0; i < len; i += 2) {
            const auto c = u16(rva + 4 + i);
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return out;
    }
    // The offsets are those of the x64 CONTEXT record, which takes 1232 bytes; a shorter one is
    // refused before any register is read.
    Minidump::Registers context(Minidump::Location l) const {
        if (l.size < 1232) throw std::runtime_error("short context");
        Minidump::Registers r;
        r.flags = u32(l.rva + 48);
        r.cs = u16(l.rva + 56);
        r.ss = u16(l.rva + 66);
        r.rax = u64(l.rva + 120);
        r.rbx = u64(l.rva + 144);
        r.rsp = u64(l.rva + 152);
        r.rbp = u64(l.rva + 160);
        r.rip = u64(l.rva + 248);
        return r;
    }
};

}  // namespace

// Gives the first stream of the type. A missing stream and an empty one both give an empty string.
std::string Minidump::stream(std::uint32_t type) const {
    for (const auto& [t, l] : streams)
        if (t == type && l.rva + l.size <= bytes.size())
            return std::string(bytes.begin() + l.rva, bytes.begin() + l.rva + l.size);
    return {};
}

// The bytes must lie within one recorded range; neighbouring ranges are not joined. For a range
// that starts at 0x1000 with its data at file offset 500, reading 16 bytes at 0x1010 copies
// offsets 516 to 531.
std::optional<std::vector<std::uint8_t>> Minidump::read(std::uint64_t address, std::size_t n) const {
    for (const auto& r : memory)
        if (address >= r.start && address + n <= r.start + r.data.size) {
            const auto at = r.data.rva + (address - r.start);
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    return std::nullopt;
}

// The pointer leads into threads, so it is good only while this Minidump lives and that vector is
// unchanged. An unknown id gives null.
const Minidump::Thread* Minidump::thread(std::uint32_t tid) const {
    for (const auto& t : threads)
        if (t.tid == tid) return &t;
    return nullptr;
}

Minidump read_minidump(const std::filesystem::path& file) {
    Minidump d;
    std::ifstream f(file, std::ios::binary);
    // A file that cannot be opened leaves no bytes, so the signature read below throws and error
    // is set.
    d.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const Cursor c{d.bytes};
    try {
        if (c.u32(0) != 0x504d444d) throw std::runtime_error("no MDMP signature");
        // Only the low 16 bits are compared; the upper half may hold anything.
        if ((c.u32(4) & 0xffff) != 0xa793) throw std::runtime_error("unexpected version");
        const std::uint32_t count = c.u32(8), dir = c.u32(12);
        // A directory entry takes 12 bytes: the type, then the location at offset 4.
        for (std::uint32_t i = 0; i < count; ++i) d.streams.push_back({c.u32(dir + 12 * i), c.loc(dir + 12 * i + 4)});
        for (const auto& [type, l] : d.streams) {
            // Checked for unknown types as well. The cast makes the sum 64 bits wide, so it cannot
            // wrap round.
            if (l.rva + static_cast<std::uint64_t>(l.size) > d.bytes.size())
                throw std::runtime_error("stream past the end");
            switch (type) {
                case 3: {
                    const std::uint32_t n = c.u32(l.rva);
                    // The size must fit the count exactly: two threads need 4 + 2 * 48 = 100
                    // bytes.
                    if (l.size != 4 + 48 * n) throw std::runtime_error("thread list size");
                    for (std::uint32_t k = 0; k < n; ++k) {
                        const std::uint64_t e = l.rva + 4 + 48 * k;
                        Minidump::Thread t{c.u32(e), c.u64(e + 24), c.loc(e + 32), c.loc(e + 40), {}};
                        t.regs = c.context(t.context);
                        d.threads.push_back(t);
                    }
                    break;
                }
                case 4: {
                    const std::uint32_t n = c.u32(l.rva);
                    if (l.size != 4 + 108 * n) throw std::runtime_error("module list size");
                    for (std::uint32_t k = 0; k < n; ++k) {
                        const std::uint64_t e = l.rva + 4 + 108 * k;
                        // The record holds only the offset of the name, which is read from
                        // elsewhere in the file.
                        Minidump::Module m{c.u64(e), c.u32(e + 8), c.string16(c.u32(e + 20)), 0, {}};
                        const auto cv = c.loc(e + 76);
                        if (cv.size >= 4) {
                            m.cv_signature = c.u32(cv.rva);
                            // What follows the four signature bytes is the build id. at() throws
                            // past the end of the file, and that too ends in error.
                            for (std::uint32_t b = 4; b < cv.size; ++b) m.build_id.push_back(d.bytes.at(cv.rva + b));
                        }
                        d.modules.push_back(m);
                    }
                    break;
                }
                case 5: {
                    const std::uint32_t n = c.u32(l.rva);
                    if (l.size != 4 + 16 * n) throw std::runtime_error("memory list size");
                    for (std::uint32_t k = 0; k < n; ++k) {
                        const std::uint64_t e = l.rva + 4 + 16 * k;
                        d.memory.push_back({c.u64(e), c.loc(e + 8)});
                        // read() copies from these ranges with no check of its own against the
                        // file, so it depends on this one.
                        if (d.memory.back().data.rva + static_cast<std::uint64_t>(d.memory.back().data.size) >
                            d.bytes.size())
                            throw std::runtime_error("memory range past the end");
                    }
                    break;
                }
                case 6: {
                    if (l.size != 168) throw std::runtime_error("exception stream size");
                    Minidump::Exception x{c.u32(l.rva),      c.u32(l.rva + 8),   c.u32(l.rva + 12),
                                          c.u64(l.rva + 24), c.loc(l.rva + 160), {}};
                    x.regs = c.context(x.context);
                    d.exception = x;
                    break;
                }
                case 7: {
                    if (l.size != 56) throw std::runtime_error("system info size");
                    d.system =
                        Minidump::System{c.u16(l.rva), c.u32(l.rva + 20),
                                         static_cast<std::uint8_t>(c.get(l.rva + 6, 1)), c.string16(c.u32(l.rva + 24))};
                    break;
                }
                // Other types are not decoded, but stream() can still return their raw bytes.
                default:
                    break;
            }
        }
    } catch (const std::exception& e) {
        // Nothing is thrown to the caller for a bad dump, so a test has to look at error before it
        // relies on the rest.
        d.error = e.what();
    }
    return d;
}

}  // namespace kestro_vadu::testing
