// The crashed process's memory map, and the modules found in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "service/maps.h"

namespace kestro_vadu::dump_service {
namespace {

TEST(ProcessMaps, only_lines_written_as_the_kernel_writes_them_are_read) {
    struct Case {
        const char* line;
        bool read;
    } cases[] = {
        {"7f00a000-7f00b000 r-xp 00001000 08:01 42 /usr/lib/x.so", true},
        {"7f00a000-7f00b000 rw-p 00000000 00:00 0", true},
        {"7f00a000-7f00a000 ---p 00000000 00:00 0 [guard]", true},
        {"7f00b000-7f00a000 r-xp 00000000 08:01 42 /usr/lib/x.so", false},  // ends below its start
        {"+7f00a000-7f00b000 r-xp 00000000 08:01 42 /x", false},
        {"0x7f00a000-0x7f00b000 r-xp 00000000 08:01 42 /x", false},
        {"7f00a000--1 r-xp 00000000 08:01 42 /x", false},
        {"7f00a000-7f00b000 r-xp -1 08:01 42 /x", false},
        {"7f00a000-7f00bzzz r-xp 00000000 08:01 42 /x", false},
        {"7f00a000-7f00b000 r-xp 00000000 08:01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto maps = parse_maps(std::string(c.line) + "\n");
        ASSERT_EQ(maps.size(), c.read ? 1u : 0u);
        if (c.read) {
            EXPECT_LE(maps[0].start, maps[0].end);
        }
    }
    const auto maps = parse_maps("10-20 r-xp 00000000 08:01 42   /usr/lib/with space.so  \n");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].start, 0x10u);
    EXPECT_EQ(maps[0].end, 0x20u);
    EXPECT_EQ(maps[0].inode, 42u);
    EXPECT_EQ(maps[0].path, "/usr/lib/with space.so  ");
}

TEST(ProcessMaps, a_module_spans_the_files_mappings_that_follow_it_upwards_only) {
    // An ELF header at 0x1000; the same file mapped again below it must not
    // turn the module's size round to a huge number.
    std::vector<std::uint8_t> header(64, 0);
    std::memcpy(header.data(),
                "\x7f"
                "ELF\x02",
                5);
    const auto read = [&](std::uint64_t address, std::size_t) {
        return address == 0x1000 ? header : std::vector<std::uint8_t>{};
    };
    const auto modules = find_modules(parse_maps("1000-2000 r--p 00000000 08:01 7 /lib/a.so\n"
                                                 "2000-4000 r-xp 00001000 08:01 7 /lib/a.so\n"
                                                 "0800-0900 r--p 00005000 08:01 7 /lib/a.so\n"),
                                      read);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].base, 0x1000u);
    EXPECT_EQ(modules[0].size, 0x3000u);
}

// A 64-bit ELF image: header, a PT_LOAD from 0 and a PT_NOTE over the notes
// that follow the program headers, the last of them a GNU build id.
struct NotedImage {
    std::vector<std::uint8_t> bytes;
    std::size_t id_at = 0;  // where the build id's descriptor starts
};

NotedImage image_with_build_id(const std::vector<std::uint8_t>& id, std::uint64_t announced_notes_size = 0) {
    constexpr std::size_t kPhoff = 64, kPhentsize = 56, kNotesAt = kPhoff + 2 * kPhentsize;
    NotedImage image{std::vector<std::uint8_t>(kNotesAt, 0)};
    auto& b = image.bytes;
    const auto put = [&b](std::size_t at, std::uint64_t v, int size) {
        if (b.size() < at + static_cast<std::size_t>(size)) b.resize(at + static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(b.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
    put(32, kPhoff, 8);
    put(54, kPhentsize, 2);
    put(56, 2, 2);
    put(kPhoff, 1, 4);               // PT_LOAD
    put(kPhoff + kPhentsize, 4, 4);  // PT_NOTE
    put(kPhoff + kPhentsize + 16, kNotesAt, 8);
    // Another vendor's note first, then the build id.
    put(b.size(), 4, 4);
    put(b.size(), 8, 4);
    put(b.size(), 1, 4);
    b.insert(b.end(), {'X', 'Y', 'Z', 0, 1, 2, 3, 4, 5, 6, 7, 8});
    put(b.size(), 4, 4);
    put(b.size(), id.size(), 4);
    put(b.size(), 3, 4);  // NT_GNU_BUILD_ID
    b.insert(b.end(), {'G', 'N', 'U', 0});
    image.id_at = b.size();
    b.insert(b.end(), id.begin(), id.end());
    put(kPhoff + kPhentsize + 32, announced_notes_size != 0 ? announced_notes_size : b.size() - kNotesAt, 8);
    return image;
}

TEST(ProcessMaps, a_build_id_is_read_whole_or_not_at_all_when_the_mapped_memory_ends_inside_the_notes) {
    const std::vector<std::uint8_t> id = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                          0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    const NotedImage image = image_with_build_id(id);
    struct Case {
        const char* what;
        std::size_t readable;  // bytes of the image that can be read
        bool id_read;
    } cases[] = {
        {"whole", image.bytes.size(), true},
        {"inside the descriptor", image.id_at + 8, false},
        {"one byte short of the descriptor's end", image.bytes.size() - 1, false},
        {"at the descriptor's start", image.id_at, false},
        {"inside the build id's name", image.id_at - 2, false},
        {"inside the build id's note header", image.id_at - 10, false},
        {"inside the note before it", image.id_at - 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every read gets a buffer of exactly what can be read, so that a
        // look past it is a fault under the address sanitizer.
        const auto read = [&](std::uint64_t address, std::size_t n) {
            const std::uint64_t from = address - 0x10000;
            if (address < 0x10000 || from >= c.readable) return std::vector<std::uint8_t>{};
            const std::size_t len = std::min<std::size_t>(n, c.readable - from);
            return std::vector<std::uint8_t>(image.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                             image.bytes.begin() + static_cast<std::ptrdiff_t>(from + len));
        };
        const auto modules = find_modules(parse_maps("10000-11000 r--p 00000000 08:01 7 /lib/a.so\n"), read);
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(modules[0].build_id, c.id_read ? id : std::vector<std::uint8_t>{});
    }
}

TEST(ProcessMaps, notes_are_read_no_further_than_64_kib) {
    // The notes say they run on for 1 MiB; the build id sits across the
    // 64 KiB that are read of them.
    constexpr std::size_t kNotesAt = 64 + 2 * 56, kRead = 64 * 1024;
    constexpr std::size_t kBeforeId = 24 + 16;  // the other note, the id's header and name
    std::vector<std::uint8_t> id(kRead - kBeforeId + 8, 0x5a);
    const NotedImage image = image_with_build_id(id, 1 << 20);
    ASSERT_EQ(image.id_at - kNotesAt, kBeforeId);
    std::size_t most = 0;
    const auto read = [&](std::uint64_t address, std::size_t n) {
        most = std::max(most, n);
        const std::size_t from = static_cast<std::size_t>(address - 0x10000);
        if (address < 0x10000 || from >= image.bytes.size()) return std::vector<std::uint8_t>{};
        const std::size_t len = std::min(n, image.bytes.size() - from);
        return std::vector<std::uint8_t>(image.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                         image.bytes.begin() + static_cast<std::ptrdiff_t>(from + len));
    };
    const auto modules = find_modules(parse_maps("10000-30000 r--p 00000000 08:01 7 /lib/a.so\n"), read);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_TRUE(modules[0].build_id.empty());
    EXPECT_EQ(most, kRead);
}

}  // namespace
}  // namespace kestro_vadu::dump_service
