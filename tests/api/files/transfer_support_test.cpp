// The small rules the transfers share: URL path segments, cut log texts,
// the cache-busting timestamp and which statuses are final.

#include <gtest/gtest.h>

#include <span>

#include "api/files/new_file.h"
#include "api/files/transfer_support.h"
#include "base/md5.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kestro_vadu::api::files {
namespace {

// Calls the helpers directly with fixed inputs and compares exact results, with no server and no
// shared fixture, so each test stands alone. The early tests work on plain values; the hash tests
// write temporary files and take the plain MD5 functions in base as the reference, for the digest
// as well as for the error text.
TEST(PathSegment, keeps_ids_and_encodes_everything_that_could_move_the_request) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"12345", "12345"},
        {"0b6a3f9e-8f1c-4d2a-9c5e-1a2b3c4d5e6f", "0b6a3f9e-8f1c-4d2a-9c5e-1a2b3c4d5e6f"},
        {"a.b_c~d", "a.b_c~d"},
        {"7/../../oauth2", "7%2F..%2F..%2Foauth2"},
        {"7?all", "7%3Fall"},
        {"7#x", "7%23x"},
        {"a b%", "a%20b%25"},
        {"é", "%C3%A9"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"", ""},
    };
    // A segment made only of dots is encoded because URL handling resolves "." and ".."; dots
    // within a longer segment are kept.
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(CutUtf8Bytes, never_splits_a_character) {
    // The limit counts bytes, not characters. A character that would cross it is dropped whole,
    // while one that ends exactly on it stays, as with "ab€" at 5.
    EXPECT_EQ(cut_utf8_bytes("abcdef", 4), "abcd");
    EXPECT_EQ(cut_utf8_bytes("abc", 4), "abc");
    EXPECT_EQ(cut_utf8_bytes("abé", 3), "ab");   // é is 2 bytes at 2..3
    EXPECT_EQ(cut_utf8_bytes("ab€x", 4), "ab");  // € is 3 bytes at 2..4
    EXPECT_EQ(cut_utf8_bytes("ab€x", 5), "ab€");
}

TEST(UnixMillis, counts_from_the_epoch_and_never_goes_negative) {
    testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234)));
    EXPECT_EQ(unix_millis(clock), 1'234u);
    // Five milliseconds before the epoch: cast straight to an unsigned type, -5 would become a
    // huge number, so the result is held at 0.
    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
    EXPECT_EQ(unix_millis(clock), 0u);
}

TEST(Statuses, client_errors_are_final_except_timeouts_and_throttling) {
    for (int s : {400, 401, 403, 404, 409, 413, 422, 499}) EXPECT_TRUE(is_permanent_status(s)) << s;
    // False does not mean "try again": 200 and 302 are simply no client errors.
    for (int s : {200, 302, 408, 429, 500, 503}) EXPECT_FALSE(is_permanent_status(s)) << s;
    EXPECT_TRUE(status_error("x", 503).retryable);
    EXPECT_TRUE(status_error("x", 429).retryable);
    EXPECT_FALSE(status_error("x", 404).retryable);
    EXPECT_EQ(status_error("x", 404).status, 404);
}

TEST(MultipartFileName, escapes_quotes_and_keeps_line_breaks_out) {
    EXPECT_EQ(multipart_file_name("plain — é.docx"), "plain — é.docx");
    EXPECT_EQ(multipart_file_name("a\"b\\c"), "a\\\"b\\\\c");
    // A raw line break would end the header line that holds the file name, so CR and LF become %0D
    // and %0A.
    EXPECT_EQ(multipart_file_name("a\r\nb\nc"), "a%0D%0Ab%0Ac");
}

// The file is read ahead on another thread in 256 KiB pieces through a ring
// of eight: sizes around a piece and beyond the ring's length must all hash
// every byte once, in order.
TEST(Md5FileHexOverlapped, hashes_every_byte_across_piece_and_ring_boundaries) {
    testing::TempDir dir;
    constexpr std::size_t kPiece = 256 * 1024;
    // Size 0 has no piece at all, 8 pieces fill the ring exactly, and 9 pieces plus 7 bytes reuse
    // a slot and end on a short piece.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 8 * kPiece, 9 * kPiece + 7,
                             20 * kPiece + 3}) {
        std::string content(size, '\0');
        // i * 131 repeats every 256 bytes, and a piece is a multiple of 256, so without i / kPiece
        // all pieces would be equal and a swapped or repeated one would go unnoticed. With it, the
        // first piece starts with 0 and the second with 1.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / kPiece) & 0xFF);
        auto path = dir.path() / ("f" + std::to_string(size));
        testing::write_file(path, content);
        auto got = md5_file_hex_overlapped(path);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())))
            << size;
    }
}

TEST(Md5FileHexOverlapped, fails_like_md5_file_hex) {
    testing::TempDir dir;
    auto missing = md5_file_hex_overlapped(dir.path() / "missing.bin");
    ASSERT_FALSE(missing);
    // Comparing with the plain function keeps both texts the same; the fixed prefix below also
    // catches a change made to both at once.
    EXPECT_EQ(missing.error().text, base::md5_file_hex(dir.path() / "missing.bin").error().text);
    EXPECT_EQ(missing.error().text.rfind("Failed to open local file for hash: ", 0), 0u);
    // A folder opens but cannot be read.
    auto folder = md5_file_hex_overlapped(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, base::md5_file_hex(dir.path()).error().text);
    EXPECT_EQ(folder.error().text.rfind("Failed to read local file for hash: ", 0), 0u);
}

}  // namespace
}  // namespace kestro_vadu::api::files
