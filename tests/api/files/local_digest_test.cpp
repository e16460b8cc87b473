// What an upload knows of a local file: its stamp and a digest computed
// while the file is sent.

#include "api/files/local_digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

#include "base/md5.h"
#include "support/fake_file_times.h"
#include "support/mapped_file.h"
#include "support/temp_dir.h"

namespace kestro_vadu::api::files {
namespace {

TEST(FileStamp, moves_with_every_kind_of_change) {
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    testing::write_file(p, "first content");
    const FileStamp before = file_stamp(p).value();
    EXPECT_EQ(file_stamp(p).value(), before);
    EXPECT_EQ(before.size, 13u);

    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"written in place, same length", [&] { std::fstream(p, std::ios::in | std::ios::out) << "FIRST"; }},
        {"written in place, same length, its time put back",
         [&] {
             const auto was = std::filesystem::last_write_time(p);
             std::fstream(p, std::ios::in | std::ios::out) << "F1RST";
             std::filesystem::last_write_time(p, was);
         }},
        {"only touched",
         [&] { std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5)); }},
        {"replaced by another file",
         [&] {
             testing::write_file(dir.path() / "new.bin", "first content");
             std::filesystem::rename(dir.path() / "new.bin", p);
         }},
    };
    FileStamp last = before;
    for (const auto& c : cases) {
        c.change();
        const FileStamp now = file_stamp(p).value();
        EXPECT_NE(now, last) << c.what;
        last = now;
    }
    EXPECT_EQ(file_stamp(dir.path() / "none").error().text, "No such file or directory");
}

TEST(PendingMd5, is_the_digest_of_the_file_it_opened) {
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    const std::string content(3 * 1024 * 1024 + 17, 'k');
    testing::write_file(p, content);
    auto digest = PendingMd5::start(p).value();
    EXPECT_EQ(digest->stamp(), file_stamp(p).value());
    EXPECT_EQ(digest->get().value(), base::md5_file_hex(p).value());
    EXPECT_EQ(digest->get().value(), base::md5_file_hex(p).value());  // asked twice

    // The file is replaced once hashing began: the digest keeps describing
    // the file it opened, and its stamp tells it apart from the new one.
    auto early = PendingMd5::start(p).value();
    testing::write_file(dir.path() / "other.bin", "other");
    std::filesystem::rename(dir.path() / "other.bin", p);
    EXPECT_NE(early->stamp(), file_stamp(p).value());
    EXPECT_EQ(early->get().value(),
              base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));

    auto missing = PendingMd5::start(dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Failed to open local file for hash: No such file or directory");
}

TEST(PendingMd5, a_digest_nobody_waits_for_stops_with_its_owner) {
    testing::TempDir dir;
    const auto p = dir.path() / "big.bin";
    { std::ofstream(p, std::ios::binary); }
    std::filesystem::resize_file(p, 2ull << 30);  // sparse: costs no disk
    const auto t = std::chrono::steady_clock::now();
    { auto digest = PendingMd5::start(p).value(); }
    // Hashing 2 GiB takes seconds; giving it up takes none of them.
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kestro_vadu::api::files

namespace kestro_vadu::api::files {
namespace {

std::string md5_of(std::string_view bytes) {
    return base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::string> block_md5s_of(std::string_view bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += kContentBlockSize)
        out.push_back(md5_of(bytes.substr(at, kContentBlockSize)));
    return out;
}

std::string patterned(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xFF);
    return s;
}

// Its modification time put well before now.
void date_back(const std::filesystem::path& p, int seconds) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// File times whose clock runs well ahead of every write the test makes, so
// that no read after a write can be racy: reads are trusted as they would be
// once a file has been left alone for a while.
struct WritesLongAgo {
    WritesLongAgo() { times->run_ahead_by(std::chrono::seconds(10)); }
    testing::FileTimesOverride times;
};

// Bytes written in place at the offset, the rest of the file as it was.
void write_at(const std::filesystem::path& p, std::size_t offset, std::string_view bytes) {
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary)
        .seekp(static_cast<std::streamoff>(offset))
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void set_modification_time(const std::filesystem::path& p, std::int64_t ns) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

constexpr std::int64_t kMs = 1'000'000, kSecond = 1'000'000'000;

TEST(KnownContent, holds_the_md5_of_the_file_and_of_each_block) {
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kContentBlockSize - 1},
                             std::size_t{kContentBlockSize}, std::size_t{3 * kContentBlockSize + 17}}) {
        const std::string content = patterned(size, 1);
        testing::write_file(p, content);
        auto known = known_content(p);
        ASSERT_TRUE(known) << size;
        EXPECT_EQ(known->md5, md5_of(content)) << size;
        EXPECT_EQ(known->block_md5s, block_md5s_of(content)) << size;
        EXPECT_EQ(known->stamp, file_stamp(p).value()) << size;
    }
    auto missing = known_content(dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, base::md5_file_hex(dir.path() / "none").error().text);
}

TEST(KnownContent, reads_the_file_again_only_when_something_may_have_changed_it) {
    WritesLongAgo long_ago;
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    std::string content = patterned(2 * kContentBlockSize + 5, 2);
    testing::write_file(p, content);
    date_back(p, 30);
    EXPECT_FALSE(remembered_content(p));
    ASSERT_EQ(known_md5(p).value(), md5_of(content));
    const auto reads = content_reads();
    ASSERT_TRUE(remembered_content(p));
    EXPECT_EQ(remembered_content(p)->md5, md5_of(content));
    EXPECT_EQ(remembered_content(p)->block_md5s, block_md5s_of(content));
    EXPECT_EQ(known_md5(p).value(), md5_of(content));
    EXPECT_EQ(known_md5(dir.path() / "." / "doc.bin").value(), md5_of(content));
    EXPECT_EQ(content_reads(), reads) << "an unchanged file is not read again";

    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"written in place, same length, its time put back",
         [&] {
             const auto was = std::filesystem::last_write_time(p);
             content[7] = 'X';
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).seekp(7).put('X');
             std::filesystem::last_write_time(p, was);
         }},
        {"only touched", [&] { date_back(p, 20); }},
        {"replaced by another file",
         [&] {
             content = patterned(content.size(), 3);
             testing::write_file(dir.path() / "new.bin", content);
             std::filesystem::rename(dir.path() / "new.bin", p);
             date_back(p, 10);
         }},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_FALSE(remembered_content(p)) << c.what;
        const auto before = content_reads();
        EXPECT_EQ(known_md5(p).value(), md5_of(content)) << c.what;
        EXPECT_EQ(content_reads(), before + 1) << c.what;
        EXPECT_EQ(known_md5(p).value(), md5_of(content)) << c.what;
        EXPECT_EQ(content_reads(), before + 1) << c.what << ": read once, then known";
    }
}

TEST(KnownContent, a_file_changed_as_late_as_its_read_is_read_again) {
    // A write in the same clock tick as the read may leave the file's time
    // as it was: such an answer serves nobody after it.
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    const std::string content = patterned(kContentBlockSize + 3, 4);
    testing::write_file(p, content);
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    const auto reads = content_reads();
    EXPECT_EQ(known_md5(p).value(), md5_of(content));
    EXPECT_FALSE(remembered_content(p));
    EXPECT_EQ(known_md5(p).value(), md5_of(content));
    EXPECT_EQ(content_reads(), reads + 2);
}

// A write in the clock tick a read began in, or within the rounding of a
// file system that keeps coarse times, may leave the file's times as the
// read saw them. A write through a shared mapping into a page written
// before moves no time at all, and stands here for all of them: after a read
// that may have raced it, the next one reads the file again.
TEST(KnownContent, a_read_is_trusted_only_when_the_files_times_are_older_than_its_beginning) {
    // The modification time the change leaves.
    enum class Modified { AsWritten, WholeSeconds, PutBackAnHour };
    struct Case {
        const char* what;
        bool fine;  // the file system keeps nanoseconds
        Modified modified;
        std::int64_t read_after;  // the read begins this long after the file was last changed
        bool trusted;
    } cases[] = {
        {"a millisecond after the change", true, Modified::AsWritten, kMs, true},
        {"in the tick of the change", true, Modified::AsWritten, 0, false},
        // As cp -p, rsync -t or unzip leave it.
        {"in the tick of a change that put the modification time back", true, Modified::PutBackAnHour, 0, false},
        {"a millisecond after that change", true, Modified::PutBackAnHour, kMs, true},
        {"a second after the change, on a file system not known to keep nanoseconds", false, Modified::AsWritten,
         kSecond, false},
        {"two and a half seconds after it there", false, Modified::AsWritten, 5 * kSecond / 2, true},
        {"a second after a modification time of whole seconds", true, Modified::WholeSeconds, kSecond, false},
        {"two and a half seconds after it", true, Modified::WholeSeconds, 5 * kSecond / 2, true},
    };
    testing::TempDir dir;
    testing::FileTimesOverride times;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = dir.path() / (std::to_string(&c - cases) + ".bin");
        std::string content = patterned(kContentBlockSize + 300, 20);
        testing::write_file(p, content);
        testing::MappedFile mapped(p);
        mapped.touch(100);
        std::int64_t changed = testing::change_time_ns(p);
        if (c.modified == Modified::WholeSeconds) {
            changed = changed / kSecond * kSecond;
            set_modification_time(p, changed);
        } else if (c.modified == Modified::PutBackAnHour) {
            set_modification_time(p, changed - 3600 * kSecond);
            changed = testing::change_time_ns(p);
        }
        times->set_fine(c.fine);
        times->stop_at(changed + c.read_after);
        ASSERT_EQ(known_md5(p).value(), md5_of(content));

        content.replace(100, 3, "XYZ");
        mapped.store(100, "XYZ");
        const auto reads = content_reads();
        const auto md5 = known_md5(p).value();
        if (c.trusted) {
            EXPECT_EQ(content_reads(), reads) << "not read again";
        } else {
            EXPECT_EQ(md5, md5_of(content)) << "read again";
        }
    }
}

// The same on a real file system that keeps whole seconds (ext2 with small
// inodes, loop-mounted in a mount namespace of a child process, so that
// nothing outlives the test): a rewrite of the same length that puts the
// modification time back within the second of the read before it leaves
// the file's stamp as it was.
TEST(KnownContent, on_a_file_system_of_whole_seconds_a_rewrite_in_the_second_of_the_read_is_read) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    testing::TempDir dir;
    const auto image = dir.path() / "ext2.img", mount = dir.path() / "mnt";
    std::filesystem::create_directory(mount);
    constexpr int kSkip = 77, kStale = 1, kSeen = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string setup = "truncate -s 8M '" + image.string() + "' && mkfs.ext2 -q -F -I 128 '" +
                                  image.string() + "' 2>/dev/null && mount -o loop '" + image.string() + "' '" +
                                  mount.string() + "'";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            std::system(setup.c_str()) != 0)
            ::_exit(kSkip);
        const auto p = mount / "doc.bin";
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string content = patterned(8192, static_cast<unsigned>(attempt));
            testing::write_file(p, content);
            set_modification_time(p, testing::change_time_ns(p) - 3600 * kSecond);
            const std::int64_t changed = testing::change_time_ns(p);
            if (!known_md5(p)) ::_exit(kSkip);
            const auto was = std::filesystem::last_write_time(p);
            content[100] ^= 1;
            write_at(p, 100, content.substr(100, 1));
            std::filesystem::last_write_time(p, was);
            if (testing::change_time_ns(p) != changed) continue;  // a second went by: the stamp shows it
            ::_exit(known_md5(p).value() == md5_of(content) ? kSeen : kStale);
        }
        ::_exit(kSkip);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no ext2 file system could be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), kSeen) << "the rewrite was taken for the content read before it";
}

TEST(KnownContent, a_read_the_clock_outlasts_is_judged_by_the_moment_it_began) {
    testing::TempDir dir;
    testing::FileTimesOverride times;
    const auto p = dir.path() / "doc.bin";
    std::string content = patterned(3 * kContentBlockSize + 300, 21);
    testing::write_file(p, content);
    testing::MappedFile mapped(p);
    mapped.touch(2 * kContentBlockSize);
    // The read begins in the tick of the file's last change, and lasts long
    // enough for the clock to move on, while a write in that tick leaves the
    // file's times as they were.
    const std::int64_t changed = testing::change_time_ns(p);
    times->stop_at(changed);
    content.replace(2 * kContentBlockSize, 4, "LATE");
    testing_hooks::set_after_reading([&] {
        mapped.store(2 * kContentBlockSize, "LATE");
        times->stop_at(changed + 10 * kSecond);
    });
    ASSERT_TRUE(known_md5(p));
    testing_hooks::set_after_reading({});
    EXPECT_EQ(known_md5(p).value(), md5_of(content));
}

TEST(KnownContent, blocks_read_again_carry_the_md5_of_their_new_bytes) {
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    std::string content = patterned(4 * kContentBlockSize + 100, 5);
    testing::write_file(p, content);
    ASSERT_TRUE(known_content(p));

    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
    } cases[] = {
        {"one block changed", [](std::string& s) { s[kContentBlockSize + 9] ^= 1; }},
        {"every block changed", [](std::string& s) { s = patterned(s.size(), 6); }},
        {"cut inside a block", [](std::string& s) { s.resize(2 * kContentBlockSize + 512); }},
        {"grown past a block", [](std::string& s) { s += patterned(kContentBlockSize, 7); }},
        {"bytes inserted at the front", [](std::string& s) { s.insert(0, "ab"); }},
        {"back to the first bytes", [](std::string& s) { s = patterned(4 * kContentBlockSize + 100, 5); }},
    };
    for (const auto& c : cases) {
        c.edit(content);
        testing::write_file(p, content);
        auto known = known_content(p);
        ASSERT_TRUE(known) << c.what;
        EXPECT_EQ(known->md5, md5_of(content)) << c.what;
        EXPECT_EQ(known->block_md5s, block_md5s_of(content)) << c.what;
    }
}

// Each change from the same content, at each place a block's fast hashes
// must see it: the block's first and last sub-blocks and one between, the
// short last block, and a last block cut or grown at a sub-block boundary
// (its first sub-blocks as they were). MD5 being a stream, the whole-file
// MD5 goes on from its state after the blocks before the first one changed.
TEST(KnownContent, a_change_anywhere_gives_new_block_md5s_and_a_whole_md5_that_goes_on_from_the_block_before_it) {
    WritesLongAgo long_ago;
    constexpr std::size_t kBlock = kContentBlockSize, kSub = kContentSubBlockSize, kSize = 4 * kBlock + 100;
    struct Case {
        const char* what;
        std::size_t size;  // of the content read first
        std::function<void(std::string&)> edit;
        std::uint64_t blocks_taken;  // by the whole-file MD5, from the read before
    } cases[] = {
        {"the first byte of the file", kSize, [](std::string& s) { s[0] ^= 1; }, 0},
        {"inside the first block", kSize, [](std::string& s) { s[70'000] ^= 1; }, 0},
        {"the first sub-block of a block", kSize, [](std::string& s) { s[kBlock + 9] ^= 1; }, 1},
        {"a sub-block in the middle of a block", kSize, [](std::string& s) { s[kBlock + 7 * kSub + 3] ^= 1; }, 1},
        {"the last sub-block of a block", kSize, [](std::string& s) { s[2 * kBlock - 1] ^= 1; }, 1},
        {"the first byte of a block", kSize, [](std::string& s) { s[2 * kBlock] ^= 1; }, 2},
        {"the short last block", kSize, [](std::string& s) { s[s.size() - 1] ^= 1; }, 4},
        {"a last block cut at a sub-block boundary", 4 * kBlock,
         [](std::string& s) { s.resize(3 * kBlock + 8 * kSub); }, 3},
        {"a last block grown at a sub-block boundary", 3 * kBlock + 8 * kSub,
         [](std::string& s) { s += patterned(8 * kSub, 23); }, 3},
        {"grown at a block boundary", 4 * kBlock, [](std::string& s) { s += patterned(100, 27); }, 4},
        {"grown past a block", kSize, [](std::string& s) { s += patterned(kBlock, 27); }, 4},
        {"cut inside a block", kSize, [](std::string& s) { s.resize(2 * kBlock + 10); }, 2},
        {"cut at a block boundary", kSize, [](std::string& s) { s.resize(3 * kBlock); }, 3},
        {"emptied", kSize, [](std::string& s) { s.clear(); }, 0},
        {"nothing changed", kSize, [](std::string&) {}, 5},
    };
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content = patterned(c.size, 22);
        testing::write_file(p, content);
        ASSERT_TRUE(known_content(p));
        c.edit(content);
        testing::write_file(p, content);
        const auto taken = md5_blocks_resumed();
        auto known = known_content(p);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->md5, md5_of(content));
        EXPECT_EQ(known->block_md5s, block_md5s_of(content));
        EXPECT_EQ(md5_blocks_resumed() - taken, c.blocks_taken);
    }
}

// The stream's states are kept as what a read found is: only from a read the
// rule trusts. A read in the tick of the file's last change, or a copy
// described as it was written, leave the next read nothing to go on from.
TEST(KnownContent, the_whole_file_md5_goes_on_only_from_a_read_the_rule_trusted) {
    enum class First { TrustedRead, ReadInTheTickOfTheChange, Written };
    struct Case {
        const char* what;
        First first;
        std::uint64_t blocks_taken;
    } cases[] = {
        {"a read well after the change", First::TrustedRead, 3},
        {"a read in the tick of the change", First::ReadInTheTickOfTheChange, 0},
        {"a copy described as it was written", First::Written, 0},
    };
    testing::TempDir dir;
    testing::FileTimesOverride times;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto work = dir.path() / "doc.tmp", p = dir.path() / (std::to_string(&c - cases) + ".bin");
        std::string content = patterned(3 * kContentBlockSize + 100, 28);
        times->run_ahead_by(std::chrono::seconds(10));
        switch (c.first) {
            case First::TrustedRead:
                testing::write_file(p, content);
                ASSERT_TRUE(fresh_md5(p));
                break;
            case First::ReadInTheTickOfTheChange:
                testing::write_file(p, content);
                times->stop_at(testing::change_time_ns(p));
                ASSERT_TRUE(fresh_md5(p));
                break;
            case First::Written: {
                WrittenContent written;
                testing::write_file(work, content);
                written.add(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
                written.finished(work);
                std::filesystem::rename(work, p);
                written.remember_at(p, md5_of(content), block_md5s_of(content));
                ASSERT_TRUE(remembered_content(p));
                break;
            }
        }
        times->run_ahead_by(std::chrono::seconds(10));
        content[content.size() - 1] ^= 1;
        testing::write_file(p, content);
        const auto taken = md5_blocks_resumed();
        EXPECT_EQ(fresh_md5(p).value(), md5_of(content));
        EXPECT_EQ(md5_blocks_resumed() - taken, c.blocks_taken);
    }
}

// What a save's check left to be learnt is read by whoever needs every
// block's MD5: from those blocks alone while the file is as that check read
// it, otherwise whole again, keeping nothing of bytes that changed.
TEST(KnownContent, blocks_left_to_be_learnt_are_read_whole_again_when_the_file_changes_as_they_are_read) {
    WritesLongAgo long_ago;
    constexpr std::size_t kToLearn = 2 * kContentBlockSize + 70'000;  // in the block left to be learnt
    struct Case {
        const char* what;
        const char* before;  // stored through the mapping after the check: no time moves
        const char* during;  // written at `at` once the blocks are read: the times move
        std::size_t at;
    } cases[] = {
        {"written through a mapping", "MAP", nullptr, 0},
        {"written through a mapping, then as it was while it is read", "MAP", "BBB", kToLearn},
        {"written elsewhere while it is read", nullptr, "NEW", 5},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = dir.path() / (std::to_string(&c - cases) + ".bin");
        std::string content = patterned(4 * kContentBlockSize + 100, 24);
        testing::write_file(p, content);
        testing::MappedFile mapped(p);
        mapped.touch(kToLearn);
        ASSERT_TRUE(known_md5(p));
        content.replace(kToLearn, 3, "BBB");
        write_at(p, kToLearn, "BBB");
        ASSERT_TRUE(known_md5(p));
        ASSERT_EQ(remembered_content(p)->block_md5s[2], "") << "left to be learnt";

        if (c.before) {
            content.replace(kToLearn, 3, c.before);
            mapped.store(kToLearn, c.before);
        }
        bool once = false;
        if (c.during)
            testing_hooks::set_after_reading([&] {
                if (std::exchange(once, true)) return;
                content.replace(c.at, 3, c.during);
                write_at(p, c.at, c.during);
            });
        auto known = known_content(p);
        testing_hooks::set_after_reading({});
        ASSERT_TRUE(known);
        EXPECT_EQ(known->md5, md5_of(content));
        EXPECT_EQ(known->block_md5s, block_md5s_of(content));
        auto later = known_content(p);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->block_md5s, block_md5s_of(content)) << "nothing of the changed bytes kept";
    }
}

TEST(KnownContent, a_save_check_leaves_the_md5_of_changed_blocks_to_the_server_or_to_whoever_needs_it) {
    WritesLongAgo long_ago;
    testing::TempDir dir;
    const auto p = dir.path() / "doc.bin";
    std::string content = patterned(4 * kContentBlockSize + 100, 12);
    testing::write_file(p, content);
    date_back(p, 30);
    const auto first = block_md5s_computed();
    ASSERT_EQ(known_md5(p).value(), md5_of(content));
    EXPECT_EQ(block_md5s_computed(), first + 5) << "a first read has no blocks to compare with";

    const std::vector<std::string> before = block_md5s_of(content);
    content[kContentBlockSize + 9] ^= 1;
    content[3 * kContentBlockSize] ^= 1;
    testing::write_file(p, content);
    date_back(p, 20);
    const auto hashed = block_md5s_computed();
    ASSERT_EQ(known_md5(p).value(), md5_of(content));
    EXPECT_EQ(block_md5s_computed(), hashed);
    std::vector<std::string> expected = block_md5s_of(content);
    std::vector<std::string> left = expected;
    left[1].clear();
    left[3].clear();
    EXPECT_EQ(remembered_content(p)->block_md5s, left);
    // What they held before, and their sub-blocks that still hold it.
    const std::vector<UnchangedSubBlocks> unchanged{{1, before[1], 0xFFFE}, {3, before[3], 0xFFFE}};
    EXPECT_EQ(remembered_content(p)->unchanged_sub_blocks, unchanged);

    // The server's list is taken only for this content, complete and
    // agreeing with what is known.
    std::vector<std::string> disagrees = expected;
    disagrees[0] = md5_of("another block");
    struct Case {
        const char* what;
        std::string md5;
        std::vector<std::string> list;
    } refused[] = {
        {"another content", md5_of("other"), expected},
        {"a known block differs", md5_of(content), disagrees},
        {"one block short", md5_of(content), std::vector<std::string>(expected.begin(), expected.end() - 1)},
        {"not an MD5", md5_of(content), std::vector<std::string>(expected.size(), "x")},
    };
    for (const auto& c : refused) {
        learn_block_md5s(c.md5, c.list);
        EXPECT_EQ(remembered_content(p)->block_md5s, left) << c.what;
    }
    std::vector<std::string> upper = expected;
    for (char& ch : upper[1]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    learn_block_md5s(md5_of(content), upper);
    EXPECT_EQ(remembered_content(p)->block_md5s, expected) << "learnt, as lower-case";
    EXPECT_TRUE(remembered_content(p)->unchanged_sub_blocks.empty());
    EXPECT_EQ(block_md5s_computed(), hashed);

    // Left to be learnt and asked for: only those blocks are read.
    content[2 * kContentBlockSize + 1] ^= 1;
    testing::write_file(p, content);
    date_back(p, 10);
    ASSERT_EQ(known_md5(p).value(), md5_of(content));
    const auto reads = content_reads();
    auto known = known_content(p);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->block_md5s, block_md5s_of(content));
    EXPECT_EQ(content_reads(), reads) << "no whole read";
    EXPECT_EQ(block_md5s_computed(), hashed + 1);
    EXPECT_EQ(remembered_content(p)->block_md5s, block_md5s_of(content));
}

// A file written in pieces of odd sizes through `WrittenContent`, as a
// rebuild writes it, then moved to `to`.
void write_through(WrittenContent& written, const std::filesystem::path& work, const std::filesystem::path& to,
                   const std::string& content, bool written_long_ago) {
    testing::write_file(work, content);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    for (std::size_t at = 0, step = 7; at < content.size(); at += step, step = step * 3 + 65'536)
        written.add(std::span<const std::uint8_t>(bytes + at, std::min(step, content.size() - at)));
    if (written_long_ago) date_back(work, 30);
    written.finished(work);
    std::filesystem::rename(work, to);
}

TEST(WrittenContent, a_file_written_and_moved_long_enough_ago_is_known_without_reading_it) {
    WritesLongAgo long_ago;
    testing::TempDir dir;
    const auto work = dir.path() / "doc.tmp", p = dir.path() / "doc.bin";
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{kContentBlockSize - 1}, std::size_t{kContentBlockSize},
          std::size_t{kContentBlockSize + 1}, std::size_t{3 * kContentBlockSize + 17}}) {
        SCOPED_TRACE(size);
        const std::string content = patterned(size, 8);
        WrittenContent written;
        write_through(written, work, p, content, true);
        written.remember_at(p, md5_of(content), block_md5s_of(content));
        const auto reads = content_reads();
        auto known = remembered_content(p);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->md5, md5_of(content));
        EXPECT_EQ(known->block_md5s, block_md5s_of(content));
        EXPECT_EQ(known->stamp, file_stamp(p).value());
        EXPECT_EQ(known_md5(p).value(), md5_of(content));
        EXPECT_EQ(content_reads(), reads);
    }
}

TEST(WrittenContent, a_file_written_as_late_as_the_end_is_read_once_for_its_md5_alone) {
    // Its stamp may hide a later write, so the file is read; but each block
    // whose bytes are still those written keeps its MD5.
    testing::TempDir dir;
    const auto work = dir.path() / "doc.tmp", p = dir.path() / "doc.bin";
    std::string content = patterned(4 * kContentBlockSize + 100, 9);
    WrittenContent written;
    testing::write_file(work, content);
    std::filesystem::last_write_time(work, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    written.add(std::span<const std::uint8_t>(bytes, content.size()));
    written.finished(work);
    std::filesystem::rename(work, p);
    written.remember_at(p, md5_of(content), block_md5s_of(content));
    EXPECT_FALSE(remembered_content(p));

    content[2 * kContentBlockSize + 5] ^= 1;
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary)
        .seekp(2 * kContentBlockSize + 5)
        .put(content[2 * kContentBlockSize + 5]);
    const auto reads = content_reads();
    const auto hashed = block_md5s_computed();
    auto known = known_content(p);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->md5, md5_of(content));
    EXPECT_EQ(known->block_md5s, block_md5s_of(content));
    EXPECT_EQ(content_reads(), reads + 1);
    EXPECT_EQ(block_md5s_computed(), hashed + 1) << "only the changed block is hashed";
}

// The writer's last write and its move of the file are judged as a read's
// beginning is: a write by anyone else in the same clock tick, or within the
// rounding of a coarse file system, could leave the times as they were.
TEST(WrittenContent, is_trusted_whole_only_when_written_and_moved_before_the_moments_it_was_told) {
    struct Case {
        const char* what;
        bool fine;
        std::int64_t finished_after;    // `finished` this long after the last write
        std::int64_t remembered_after;  // `remember_at` this long after the move
        bool trusted;
    } cases[] = {
        {"a millisecond after each", true, kMs, kMs, true},
        {"finished in the tick of the last write", true, 0, kMs, false},
        {"remembered in the tick of the move", true, kMs, 0, false},
        {"finished a second after, on a file system not known to keep nanoseconds", false, kSecond, 3 * kSecond, false},
        {"finished two and a half seconds after there", false, 5 * kSecond / 2, 3 * kSecond, true},
    };
    testing::TempDir dir;
    testing::FileTimesOverride times;
    const auto work = dir.path() / "doc.tmp", p = dir.path() / "doc.bin";
    const std::string content = patterned(2 * kContentBlockSize + 3, 25);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        times->set_fine(c.fine);
        WrittenContent written;
        testing::write_file(work, content);
        written.add(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        times->stop_at(testing::change_time_ns(work) + c.finished_after);
        written.finished(work);
        std::filesystem::rename(work, p);
        times->stop_at(testing::change_time_ns(p) + c.remembered_after);
        written.remember_at(p, md5_of(content), block_md5s_of(content));
        EXPECT_EQ(remembered_content(p).has_value(), c.trusted);
    }
}

TEST(WrittenContent, is_not_remembered_for_another_file_or_a_description_that_does_not_fit) {
    WritesLongAgo long_ago;
    testing::TempDir dir;
    const auto work = dir.path() / "doc.tmp", p = dir.path() / "doc.bin";
    const std::string content = patterned(2 * kContentBlockSize + 3, 10);
    struct Case {
        const char* what;
        std::function<void()> after_move;
        std::vector<std::string> block_md5s;
        std::string md5;
    } cases[] = {
        {"replaced after the move",
         [&] {
             testing::write_file(dir.path() / "other", content);
             date_back(dir.path() / "other", 30);
             std::filesystem::rename(dir.path() / "other", p);
         },
         block_md5s_of(content), md5_of(content)},
        {"written again after the move", [&] { testing::write_file(p, content + "x"); }, block_md5s_of(content),
         md5_of(content)},
        {"one block MD5 short", [] {}, std::vector<std::string>(1, md5_of(content)), md5_of(content)},
        {"a block MD5 that is no MD5", [] {}, std::vector<std::string>(3, "zz"), md5_of(content)},
        {"an MD5 that is no MD5", [] {}, block_md5s_of(content), "not hex"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(p);
        WrittenContent written;
        write_through(written, work, p, content, true);
        c.after_move();
        written.remember_at(p, c.md5, c.block_md5s);
        EXPECT_FALSE(remembered_content(p));
    }
}

}  // namespace
}  // namespace kestro_vadu::api::files
