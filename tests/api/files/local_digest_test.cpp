// What an upload knows of a local file: its stamp and a digest computed
// while the file is sent.

#include "api/files/local_digest.h"

#include <gtest/gtest.h>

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
