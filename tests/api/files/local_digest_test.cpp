// What an upload knows of a local file: its stamp and a digest computed
// while the file is sent.

#include "api/files/local_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "base/md5.h"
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

// Dated well before now, so that nothing about the read can be racy.
void date_back(const std::filesystem::path& p, int seconds) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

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

TEST(KnownContent, a_save_check_leaves_the_md5_of_changed_blocks_to_the_server_or_to_whoever_needs_it) {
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

TEST(WrittenContent, a_file_written_long_enough_ago_is_known_without_reading_it) {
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

TEST(WrittenContent, is_not_remembered_for_another_file_or_a_description_that_does_not_fit) {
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
