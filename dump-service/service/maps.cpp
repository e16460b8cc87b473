/*
 * Turns the text of a maps listing into mappings and picks out the ELF modules among them.
 * parse_maps yields the list that mapping_at searches and find_modules walks; find_modules fetches
 * each candidate's header through the caller's reader and hands it to read_build_id, which follows
 * the program headers to the notes. A module whose build id is not found is still listed, with an
 * empty id.
 */
#include "service/maps.h"

#include <charconv>
#include <cstring>
#include <sstream>

namespace kestro_vadu::dump_service {

namespace {

// Little-endian number of up to 8 bytes. One that would run past the end reads as 0, so callers
// check lengths first where the difference matters.
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int size) {
    std::uint64_t v = 0;
    if (at + static_cast<std::size_t>(size) > b.size()) return 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

constexpr std::uint32_t kPtLoad = 1, kPtNote = 4, kNtGnuBuildId = 3;
constexpr std::size_t kMaxNotes = 64 * 1024;

std::vector<std::uint8_t> build_id_in_notes(const std::vector<std::uint8_t>& notes) {
    std::size_t at = 0;
    auto align4 = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
    // A note is three 4-byte numbers, then name and descriptor, each padded to 4 bytes: with the
    // name "GNU" and a 20-byte descriptor the next note starts at 12 + 4 + 20 = 36.
    while (at + 12 <= notes.size()) {
        const auto namesz = le(notes, at, 4), descsz = le(notes, at + 4, 4), type = le(notes, at + 8, 4);
        const std::size_t name_at = at + 12;
        const std::uint64_t desc_at = name_at + align4(namesz);
        const std::uint64_t next = desc_at + align4(descsz);
        // The sizes are 32 bits and the sums 64, so they cannot wrap; a note running past the
        // buffer ends the search.
        if (next > notes.size()) break;
        if (type == kNtGnuBuildId && namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
            return {notes.begin() + static_cast<std::ptrdiff_t>(desc_at),
                    notes.begin() + static_cast<std::ptrdiff_t>(desc_at + descsz)};
        at = static_cast<std::size_t>(next);
    }
    return {};
}

std::vector<std::uint8_t> read_build_id(std::uint64_t base, const std::vector<std::uint8_t>& header,
                                        const MemoryReader& read) {
    const std::uint64_t phoff = le(header, 32, 8), phentsize = le(header, 54, 2), phnum = le(header, 56, 2);
    // An entry must hold a full 64-bit program header, and the limit of 256 entries bounds the
    // read that follows.
    if (phentsize < 56 || phnum == 0 || phnum > 256) return {};
    const auto phdrs = read(base + phoff, static_cast<std::size_t>(phentsize * phnum));
    if (phdrs.size() < phentsize * phnum) return {};
    // Addresses in the program headers are relative to the first segment's
    // page, which sits at the module's base.
    std::optional<std::uint64_t> bias;
    // A first segment at address 0 makes the bias the base itself; one linked and loaded at
    // 0x400000 makes it 0.
    for (std::uint64_t i = 0; i < phnum && !bias; ++i)
        if (le(phdrs, i * phentsize, 4) == kPtLoad) bias = base - (le(phdrs, i * phentsize + 16, 8) & ~0xfffULL);
    if (!bias) return {};
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t at = static_cast<std::size_t>(i * phentsize);
        if (le(phdrs, at, 4) != kPtNote) continue;
        const std::uint64_t size = std::min<std::uint64_t>(le(phdrs, at + 32, 8), kMaxNotes);
        auto id = build_id_in_notes(read(*bias + le(phdrs, at + 16, 8), static_cast<std::size_t>(size)));
        if (!id.empty()) return id;
    }
    return {};
}

// A whole token of hex digits, as the kernel writes them (no sign, no
// prefix, nothing after).
std::optional<std::uint64_t> hex_number(std::string_view text) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v, 16);
    if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        Mapping m;
        std::string range, offset;
        if (!(in >> range >> m.perms >> offset >> m.device >> m.inode)) continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        const auto start = hex_number(std::string_view(range).substr(0, dash));
        const auto end = hex_number(std::string_view(range).substr(dash + 1));
        const auto off = hex_number(offset);
        if (!start || !end || !off || *end < *start) continue;
        m.start = *start;
        m.end = *end;
        m.offset = *off;
        // The path is the rest of the line, as it may hold blanks; an anonymous mapping leaves it
        // empty.
        std::getline(in >> std::ws, m.path);
        out.push_back(std::move(m));
    }
    return out;
}

// The result points into maps, so it lasts only while that vector is unchanged.
const Mapping* mapping_at(const std::vector<Mapping>& maps, std::uint64_t address) {
    for (const auto& m : maps)
        if (address >= m.start && address < m.end) return &m;
    return nullptr;
}

std::vector<Module> find_modules(const std::vector<Mapping>& maps, const MemoryReader& read) {
    std::vector<Module> out;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        if (m.offset != 0 || m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
        const auto header = read(m.start, 64);
        // Byte 4 is 2 for 64-bit ELF, the layout whose offsets read_build_id uses. The literal is
        // split because the E would otherwise be read as part of the hex escape.
        if (header.size() < 64 ||
            std::memcmp(header.data(),
                        "\x7f"
                        "ELF",
                        4) != 0 ||
            header[4] != 2)
            continue;
        // A file mapped from 0x1000 to 0x2000 and on to 0x5000 ends up with size 0x4000; the first
        // mapping of anything else ends the run.
        Module mod{m.start, m.end - m.start, m.path, {}};
        // The file's further mappings, as far as they go on upwards.
        for (std::size_t j = i + 1; j < maps.size() && maps[j].inode == m.inode && maps[j].path == m.path &&
                                    maps[j].start >= m.start + mod.size;
             ++j)
            mod.size = maps[j].end - m.start;
        mod.build_id = read_build_id(m.start, header, read);
        out.push_back(std::move(mod));
    }
    return out;
}

}  // namespace kestro_vadu::dump_service
