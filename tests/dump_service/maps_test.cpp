// The crashed process's memory map, and the modules found in it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro_vadu::dump_service
