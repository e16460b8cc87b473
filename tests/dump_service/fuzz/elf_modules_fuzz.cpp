// The modules the dump service finds in a crashed process: the ELF header,
// program headers and notes it reads from the process's memory, here a byte
// buffer mapped as one file. Two inputs in one:
//  - the first byte even: the buffer is the fuzzer's bytes as they come,
//    after up to three further mappings of the same file at addresses the
//    fuzzer chooses. A module found starts at the file's mapping from
//    offset 0, with an ELF header there, and ends where one of the file's
//    mappings ends, never below its base nor round the address space; a
//    build id read is the descriptor of a GNU build-id note that lies in
//    the buffer, taken whole;
//  - the first byte odd: the fuzzer's bytes describe notes (names, types,
//    descriptors of any length) that are laid out well formed in front of
//    a GNU build-id note, in a well-formed module: exactly that id is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/maps.h"

namespace ds = kestro_vadu::dump_service;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t kBase = 0x7f0000000000;

void put(Bytes& b, std::size_t at, std::uint64_t v, int size) {
    if (b.size() < at + static_cast<std::size_t>(size)) b.resize(at + static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void align4(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

void add_note(Bytes& notes, const Bytes& name, std::uint32_t type, const Bytes& desc) {
    const std::size_t at = notes.size();
    put(notes, at, name.size(), 4);
    put(notes, at + 4, desc.size(), 4);
    put(notes, at + 8, type, 4);
    notes.insert(notes.end(), name.begin(), name.end());
    align4(notes);
    notes.insert(notes.end(), desc.begin(), desc.end());
    align4(notes);
}

// Reads the fuzzer's bytes front to back; zeros once they run out.
struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    Bytes bytes(std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n && size > 0; ++i) out.push_back(byte());
        return out;
    }
};

// A 64-bit ELF file image: header, a PT_LOAD from 0, a PT_NOTE over the
// notes, which sit after the program headers.
Bytes module_image(const Bytes& notes, std::uint64_t load_vaddr) {
    constexpr std::size_t kPhoff = 64, kPhentsize = 56, kNotesAt = kPhoff + 2 * kPhentsize;
    Bytes image(kNotesAt, 0);
    std::memcpy(image.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
    put(image, 32, kPhoff, 8);
    put(image, 54, kPhentsize, 2);
    put(image, 56, 2, 2);
    put(image, kPhoff, 1, 4);  // PT_LOAD
    put(image, kPhoff + 16, load_vaddr, 8);
    put(image, kPhoff + kPhentsize, 4, 4);  // PT_NOTE
    put(image, kPhoff + kPhentsize + 16, load_vaddr + kNotesAt, 8);
    put(image, kPhoff + kPhentsize + 32, notes.size(), 8);
    image.insert(image.end(), notes.begin(), notes.end());
    return image;
}

std::vector<ds::Module> modules_in(const Bytes& image, const std::string& maps_text) {
    const auto read = [&image](std::uint64_t address, std::size_t n) {
        if (address < kBase || address - kBase >= image.size()) return Bytes{};
        const std::size_t from = static_cast<std::size_t>(address - kBase);
        const std::size_t len = std::min(n, image.size() - from);
        return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
                     image.begin() + static_cast<std::ptrdiff_t>(from + len));
    };
    return ds::find_modules(ds::parse_maps(maps_text), read);
}

std::string one_file_mapped(std::size_t image_size) {
    const std::uint64_t end = kBase + ((image_size + 0xfff) & ~std::size_t{0xfff});
    char line[160];
    std::snprintf(line, sizeof line, "%llx-%llx r--p 00000000 08:01 7 /usr/lib/fuzzed.so\n",
                  static_cast<unsigned long long>(kBase), static_cast<unsigned long long>(end));
    return line;
}

bool is_gnu_build_id_note_at(const Bytes& image, std::size_t desc_at, std::size_t desc_size) {
    if (desc_at < 16 || desc_at + desc_size > image.size()) return false;
    const std::uint8_t* n = image.data() + desc_at - 16;
    const auto u32 = [](const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    };
    return u32(n) == 4 && u32(n + 4) == desc_size && u32(n + 8) == 3 && std::memcmp(n + 12, "GNU", 4) == 0;
}

void check_found_anywhere(Source in) {
    std::string maps = one_file_mapped(in.size);
    std::vector<std::uint64_t> ends = {kBase + ((in.size + 0xfff) & ~std::size_t{0xfff})};
    const int more = in.byte() % 4;
    for (int i = 0; i < more; ++i) {
        std::uint64_t start = 0, end = 0;
        for (int b = 0; b < 8; ++b) start = start << 8 | in.byte();
        for (int b = 0; b < 8; ++b) end = end << 8 | in.byte();
        char line[160];
        std::snprintf(line, sizeof line, "%llx-%llx r--p 00001000 08:01 7 /usr/lib/fuzzed.so\n",
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        maps += line;
        ends.push_back(end);
    }
    const Bytes image = in.bytes(in.size);
    const auto modules = modules_in(image, maps);
    if (modules.size() > 1) std::abort();
    for (const auto& m : modules) {
        if (m.base != kBase || m.path != "/usr/lib/fuzzed.so" || m.base + m.size < m.base) std::abort();
        if (m.size < ends[0] - kBase || std::find(ends.begin(), ends.end(), m.base + m.size) == ends.end())
            std::abort();
        if (image.size() < 64 || std::memcmp(image.data(),
                                             "\x7f"
                                             "ELF\x02",
                                             5) != 0)
            std::abort();
        if (m.build_id.empty()) continue;
        bool found = false;
        for (std::size_t at = 16; at + m.build_id.size() <= image.size() && !found; ++at)
            found = std::equal(m.build_id.begin(), m.build_id.end(), image.begin() + static_cast<std::ptrdiff_t>(at)) &&
                    is_gnu_build_id_note_at(image, at, m.build_id.size());
        if (!found) std::abort();
    }
}

void check_id_behind_other_notes(Source in) {
    Bytes notes;
    const int others = in.byte() % 8;
    for (int i = 0; i < others; ++i) {
        const Bytes name = in.bytes(in.byte() % 12);
        const std::uint32_t type = in.byte();
        const Bytes desc = in.bytes(in.byte());
        // A GNU build-id note among them would be read first.
        if (type == 3 && name.size() == 4 && std::memcmp(name.data(), "GNU", 4) == 0) continue;
        add_note(notes, name, type, desc);
    }
    Bytes id = in.bytes(1 + in.byte() % 64);
    add_note(notes, Bytes{'G', 'N', 'U', 0}, 3, id);
    // Where the file expects to be loaded does not matter: addresses are
    // taken relative to its first segment.
    const std::uint64_t vaddr = static_cast<std::uint64_t>(in.byte()) << 16;
    const Bytes image = module_image(notes, vaddr);
    const auto modules = modules_in(image, one_file_mapped(image.size()));
    if (modules.size() != 1 || modules[0].build_id != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        check_found_anywhere(Source{data + 1, size - 1});
    else
        check_id_behind_other_notes(Source{data + 1, size - 1});
    return 0;
}
