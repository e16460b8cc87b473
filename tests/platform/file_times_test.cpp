// The clock file changes are dated with, and which file systems keep those
// dates to the nanosecond.

#include "platform/file_times.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kestro_vadu::platform {
namespace {

// The last row matters most: a type that is not recognised counts as coarse, so a new file system
// has to be added to the known ones before its dates are relied on to the nanosecond.
TEST(FileTimes, only_file_systems_known_to_keep_nanoseconds_count_as_fine) {
    struct Case {
        const char* what;
        std::int64_t type;
        bool fine;
    } cases[] = {
        {"ext4", EXT4_SUPER_MAGIC, true},         {"xfs", XFS_SUPER_MAGIC, true},
        {"btrfs", BTRFS_SUPER_MAGIC, true},       {"tmpfs", TMPFS_MAGIC, true},
        {"overlay", OVERLAYFS_SUPER_MAGIC, true}, {"FAT", MSDOS_SUPER_MAGIC, false},
        {"exFAT", EXFAT_SUPER_MAGIC, false},      {"NFS", NFS_SUPER_MAGIC, false},
        {"SMB", SMB2_SUPER_MAGIC, false},         {"CIFS", static_cast<std::int64_t>(CIFS_SUPER_MAGIC), false},
        {"NTFS (ntfs3)", 0x7366746e, false},      {"FUSE", FUSE_SUPER_MAGIC, false},
        {"an unknown one", 0x12345678, false},
    };
    for (const auto& c : cases) EXPECT_EQ(keeps_fine_times_of_type(c.type), c.fine) << c.what;
}

TEST(FileTimes, a_write_after_now_is_dated_no_earlier_than_now) {
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    auto times = system_file_times();
    for (int i = 0; i < 50; ++i) {
        // A file system may date a change finer when its date was asked for
        // since the last one: the second write here is not.
        testing::write_file(p, "first " + std::to_string(i));
        // Taken between the two writes, so the second one must not be dated before it. Repeating
        // this 50 times gives a coarser file clock many chances to fall behind.
        const std::int64_t before = times->now_ns();
        testing::write_file(p, "second " + std::to_string(i));
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The change time is turned into one count of nanoseconds, so 2 s and 5 ns become
        // 2'000'000'005, the unit of `now_ns`.
        EXPECT_GE(static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, before);
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(times->keeps_fine_times(fd)) << "the test folder lies on a local file system";
    ::close(fd);
}

TEST(FileTimes, a_test_installs_its_own_for_the_process_and_gives_them_back) {
    // Its fixed answer of 42 shows which clock is in use.
    struct Still final : FileTimes {
        std::int64_t now_ns() override { return 42; }
        bool keeps_fine_times(int) override { return false; }
    };
    auto mine = std::make_shared<Still>();
    // Setting returns the clock that was installed before. It has to be put back, because the
    // replacement holds for the whole process and would reach later tests.
    auto before = set_file_times(mine);
    EXPECT_EQ(file_times()->now_ns(), 42);
    EXPECT_EQ(set_file_times(before), mine);
    // Compares the pointers, so the system clock must be one shared object, not a new one per
    // call.
    EXPECT_EQ(file_times(), system_file_times());
}

}  // namespace
}  // namespace kestro_vadu::platform
