/*
 * Follows the path from a block plan to a rebuilt file: added blocks become merged byte ranges and
 * a Range header, a multipart answer is parsed back into parts, and the parts are laid over copies
 * from a source file. Multipart bodies are read both whole and through a reader fed in pieces, and
 * the two must agree. Rebuilds run on real files in a temporary folder, with the parts held whole
 * or streamed through begin_part, part_bytes and finish, in that order. Where an error text is
 * checked it is compared whole, so a reworded message breaks cases here.
 */
#include "blockmode/ranges.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::Bytes;
using testing::random_bytes;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Directory iteration has no defined order, so the names are sorted before they meet a fixed list.
// Only the last path component is kept, which leaves the folder's own path out of the comparison.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Ranges, add_blocks_are_sorted_and_merged_when_they_touch_or_overlap) {
    struct Case {
        BlockPlan plan;
        std::vector<ByteRange> expected;
    };
    // AddBlock holds an offset and a length, while a ByteRange holds its first and last byte, both
    // included. In the first case the blocks cover 0-99, 100-199 and 150-300: the second touches
    // the first, the third overlaps the second, and 0-300 is left. In the second case byte 100
    // belongs to neither block, so the ranges stay apart.
    const Case cases[] = {
        {{AddBlock{0, 100}, AddBlock{100, 100}, AddBlock{150, 151}}, {{0, 300}}},
        {{AddBlock{0, 100}, AddBlock{101, 100}}, {{0, 99}, {101, 200}}},
        {{AddBlock{500, 10}, AddBlock{0, 10}, AddBlock{200, 10}}, {{0, 9}, {200, 209}, {500, 509}}},
        {{AddBlock{0, 1000}, AddBlock{10, 5}}, {{0, 999}}},
        {{CopyBlock{0, 0}, CopySubBlock{1, 5}}, {}},
        {{}, {}},
    };
    // A plan made only of copies must give no ranges, like the empty plan: only AddBlock entries
    // stand for bytes to fetch.
    for (const auto& c : cases) EXPECT_EQ(coalesce_ranges(c.plan), c.expected);
    // In plan order, before merging.
    EXPECT_EQ(add_block_ranges({AddBlock{500, 10}, CopyBlock{0, 0}, AddBlock{0, 10}}),
              (std::vector<ByteRange>{{500, 509}, {0, 9}}));
}

TEST(Ranges, the_range_header_lists_first_last_pairs) {
    std::vector<ByteRange> two = {{0, 65'535}, {1'048'576, 2'097'151}};
    EXPECT_EQ(range_header_value(two), "bytes=0-65535,1048576-2097151");
    // Both ends are included, so a single byte is written with the same number twice.
    std::vector<ByteRange> one = {{7, 7}};
    EXPECT_EQ(range_header_value(one), "bytes=7-7");
}

// Every framing line ends in `eol`, so one text serves both kinds of line ending. The text before
// the first marker and after the closing one belongs to no part.
std::string two_part_body(std::string_view eol) {
    std::string b;
    auto line = [&](std::string_view s) {
        b += s;
        b += eol;
    };
    b += "preamble ignored";
    b += eol;
    line("--XYZ");
    line("Content-Type: application/octet-stream");
    line("Content-Range: bytes 10-19/100");
    b += eol;
    // Ten bytes for the range 10-19. The line break after them is framing and must not end up in
    // the part.
    b += "0123456789";
    b += eol;
    line("--XYZ");
    // The capitals check that the header name is matched without regard to case; 50-54 announces
    // the five bytes of the data below.
    line("CONTENT-RANGE: bytes 50-54/100");
    b += eol;
    b += "--XYZ";  // data may hold the marker: they are taken by length
    b += eol;
    line("--XYZ--");
    b += "epilogue --XYZ ignored";
    return b;
}

TEST(Multipart, crlf_and_bare_lf_answers_give_the_same_parts) {
    const std::vector<ByteRangePart> expected = {{10, bytes_of("0123456789")}, {50, bytes_of("--XYZ")}};
    for (std::string_view eol : {"\r\n", "\n"}) {
        // Kept in a variable because the views taken below point into it; a temporary would be
        // gone before they are compared.
        Bytes body = bytes_of(two_part_body(eol));
        auto parts = parse_multipart_byteranges(body, "XYZ");
        ASSERT_TRUE(parts) << parts.error().text;
        EXPECT_EQ(*parts, expected) << (eol.size() == 2 ? "CRLF" : "LF");

        // The same parts as views lie inside the body: nothing is held twice.
        auto views = multipart_byterange_views(body, "XYZ");
        ASSERT_TRUE(views) << views.error().text;
        // Has to stop the test on a mismatch, since the loop below indexes the views by the
        // expected count.
        ASSERT_EQ(views->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*views)[i].start, expected[i].start);
            EXPECT_EQ(Bytes((*views)[i].data.begin(), (*views)[i].data.end()), expected[i].data);
            EXPECT_GE((*views)[i].data.data(), body.data());
            EXPECT_LE((*views)[i].data.data() + (*views)[i].data.size(), body.data() + body.size());
        }
    }
}

TEST(Multipart, content_range_lines_are_read_strictly) {
    struct Case {
        const char* header;
        std::optional<ByteRange> range;  // none: the answer fails
    };
    // Tolerated are a missing blank after the colon, a plus sign and blanks around the numbers, a
    // missing total and text after the total. Refused are a blank before the colon, a star in
    // place of the range, an end before its start, a capital in the unit, a letter among the
    // digits and a number too large for 64 bits.
    const Case cases[] = {
        {"Content-Range: bytes 10-19/100", ByteRange{10, 19}},
        {"content-range: bytes 10-19/*", ByteRange{10, 19}},
        {"Content-Range:bytes 10-19/100", ByteRange{10, 19}},
        {"Content-Range: bytes +10 - 19 /100", ByteRange{10, 19}},
        {"Content-Range: bytes 10-19", ByteRange{10, 19}},
        {"Content-Range: bytes 5-5/6 bytes 0-0/1", ByteRange{5, 5}},
        {"Content-Range : bytes 10-19/100", std::nullopt},
        {"Content-Range: bytes */100", std::nullopt},
        {"Content-Range: bytes 20-10/100", std::nullopt},
        {"Content-Range: Bytes 10-19/100", std::nullopt},
        {"Content-Range: bytes 1x-19/100", std::nullopt},
        {"Content-Range: bytes 10-99999999999999999999/100", std::nullopt},
        {"Content-Type: text/plain", std::nullopt},
    };
    for (const auto& c : cases) {
        // Ten data bytes follow whatever the header says. For 10-19 they are the whole part; for
        // 5-5 the length 5 - 5 + 1 = 1 takes one of them, and the other nine are passed over.
        std::string body = std::string("--B\r\n") + c.header + "\r\n\r\n" + std::string(10, 'd') + "\r\n--B--";
        auto parts = parse_multipart_byteranges(bytes_of(body), "B");
        if (!c.range) {
            ASSERT_FALSE(parts) << c.header;
            EXPECT_EQ(parts.error().text, "Multipart part without a usable Content-Range") << c.header;
            continue;
        }
        ASSERT_TRUE(parts) << c.header << ": " << parts.error().text;
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ(parts->front().start, c.range->first) << c.header;
        EXPECT_EQ(parts->front().data.size(), c.range->last - c.range->first + 1) << c.header;
    }
}

TEST(Multipart, the_first_content_range_line_decides) {
    // The second part opens with an unusable line, and the good line after it must not rescue the
    // part, so the whole answer fails.
    std::string body =
        "--B\nContent-Range: bytes 0-1/9\ncontent-range: bytes */9\n\nab\n--B\n"
        "Content-Range: nonsense\nContent-Range: bytes 0-1/9\n\nab\n--B--";
    auto parts = parse_multipart_byteranges(bytes_of(body), "B");
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().text, "Multipart part without a usable Content-Range");
}

TEST(Multipart, truncated_and_malformed_answers_fail_clearly) {
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    // The range 0-99 announces 100 bytes where 50 follow. A range from 0 to 18446744073709551615
    // is 2^64 bytes long, which wraps to 0 in 64 bits: a plain last - first + 1 would take it for
    // an empty part instead of a short one. A marker at the very end still opens a part, one whose
    // headers never end, while the closing marker alone opens none.
    const Case cases[] = {
        {"short part", "--B\r\nContent-Range: bytes 0-99/100\r\n\r\n" + std::string(50, 'x'),
         "Multipart part shorter than its Content-Range"},
        {"range to the largest offset", "--B\r\nContent-Range: bytes 0-18446744073709551615/*\r\n\r\nxy",
         "Multipart part shorter than its Content-Range"},
        {"closing marker only", "--B--\r\n", "No valid parts found in multipart response"},
        {"no marker", "Content-Range: bytes 0-1/2\r\n\r\nab", "No valid parts found in multipart response"},
        {"empty body", "", "No valid parts found in multipart response"},
        {"marker at the very end", "junk --B", "Malformed multipart part: no end of headers"},
        {"one byte after the marker", "--B\n", "Malformed multipart part: no end of headers"},
        {"headers never end", "--B\r\nContent-Range: bytes 0-1/2\r\nab", "Malformed multipart part: no end of headers"},
        {"second part cut in its headers", "--B\nContent-Range: bytes 0-1/2\n\nab\n--B\nContent-Ra",
         "Malformed multipart part: no end of headers"},
    };
    for (const auto& c : cases) {
        // A failure in a later part fails the answer even if an earlier part was complete, as in
        // the case cut in its second headers.
        auto parts = parse_multipart_byteranges(bytes_of(c.body), "B");
        ASSERT_FALSE(parts) << c.name;
        EXPECT_EQ(parts.error().text, c.error) << c.name;
    }
}

TEST(Multipart, an_answer_without_closing_marker_is_read_to_its_end) {
    // The range 3-4 announces two bytes and both are there, so the end of the body is as good as a
    // marker.
    auto parts = parse_multipart_byteranges(bytes_of("--B\nContent-Range: bytes 3-4/9\n\nxy"), "B");
    ASSERT_TRUE(parts) << parts.error().text;
    EXPECT_EQ(*parts, (std::vector<ByteRangePart>{{3, bytes_of("xy")}}));
}

// What a reader told of a body fed in pieces of `piece` bytes: the parts
// and their bytes, or the error.
struct Read {
    // After an error this may still hold parts begun before it, so it is compared only when
    // `error` is empty.
    std::vector<ByteRangePart> parts;
    std::optional<std::string> error;
};
// Relies on the reader announcing a range before its bytes: the first callback opens a part and
// the second appends to the last one opened, where back() on an empty list would be undefined. The
// bytes of one part may come in several calls.
Read read_in_pieces(std::string_view body, std::string_view boundary, std::size_t piece) {
    Read out;
    MultipartReader reader(
        boundary,
        [&](const ByteRange& r) {
            out.parts.push_back({r.first, {}});
        },
        [&](std::span<const std::uint8_t> b) {
            out.parts.back().data.insert(out.parts.back().data.end(), b.begin(), b.end());
        });
    base::Result<void> r;
    // Feeding stops at the first error, and finish is called only if there was none. Each piece is
    // a temporary that is gone after the call, so the reader has to copy what it needs later. The
    // last piece may be short: ten bytes in threes come as 3, 3, 3 and 1.
    for (std::size_t at = 0; at < body.size() && r; at += piece) r = reader.feed(bytes_of(body.substr(at, piece)));
    if (r) r = reader.finish();
    if (!r) out.error = r.error().text;
    return out;
}

TEST(Multipart, a_body_read_in_pieces_cut_anywhere_reads_as_the_whole) {
    const std::string crlf = two_part_body("\r\n"), lf = two_part_body("\n");
    // In the case with both kinds of blank line, "\n\n" ends the first headers, so the four bytes
    // "\r\n\r\n" after it are the data of 0-3 and not another end of headers. In its second part
    // "\r\n\r\n" ends the headers and "\n\n" is the data of 4-5; the "ab" left over belongs to no
    // part.
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> error;  // none: parts as the whole body gives them
    } cases[] = {
        {"CRLF", crlf, std::nullopt},
        {"bare LF", lf, std::nullopt},
        {"a blank line of each kind, the earlier one ending the headers",
         "--XYZ\nContent-Range: bytes 0-3/9\n\n\r\n\r\n--XYZ\r\nContent-Range: bytes 4-5/9\r\n\r\n\n\nab",
         std::nullopt},
        {"hyphens before the marker", "---XYZ\nContent-Range: bytes 7-8/9\n\n--", std::nullopt},
        {"no closing marker", "--XYZ\nContent-Range: bytes 3-4/9\n\nxy", std::nullopt},
        {"a blank line right after the marker", "--XYZ\n\nContent-Range: bytes 0-1/2\n\nab",
         "Multipart part without a usable Content-Range"},
        {"a second part without a range", crlf.substr(0, crlf.find("--XYZ--")) + "--XYZ\r\nX: y\r\n\r\nzz",
         "Multipart part without a usable Content-Range"},
        {"cut inside a part", crlf.substr(0, crlf.find("0123456789") + 4),
         "Multipart part shorter than its Content-Range"},
        {"cut inside the headers", crlf.substr(0, crlf.find("Content-Range") + 5),
         "Malformed multipart part: no end of headers"},
        {"cut one byte after a marker", "--XYZ-", "Malformed multipart part: no end of headers"},
        {"a range to the largest offset", "--XYZ\r\nContent-Range: bytes 0-18446744073709551615/*\r\n\r\nxy",
         "Multipart part shorter than its Content-Range"},
        {"the closing marker alone", "--XYZ--\r\n--XYZ\nContent-Range: bytes 0-0/1\n\nx",
         "No valid parts found in multipart response"},
        {"no marker", std::string(100, '-') + "XY", "No valid parts found in multipart response"},
    };
    // With "---XYZ" the marker starts at the second hyphen, so a matcher that fails on the third
    // must not throw away what it has seen. A blank line right after the marker means empty
    // headers, which turns the Content-Range line behind it into data. After the closing marker
    // nothing is read, even if it looks like a good part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto whole = parse_multipart_byteranges(bytes_of(c.body), "XYZ");
        if (c.error) {
            ASSERT_FALSE(whole);
            EXPECT_EQ(whole.error().text, *c.error);
        } else {
            ASSERT_TRUE(whole) << whole.error().text;
        }
        // Pieces of one byte put a cut between every two bytes. The other sizes shift the cuts
        // against markers and line breaks: 5 is the length of "--XYZ", and 17 lets one piece hold
        // a marker with bytes on both sides.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{17}}) {
            SCOPED_TRACE(piece);
            const Read read = read_in_pieces(c.body, "XYZ", piece);
            // Compares two optionals, so it also fails when an error turns up where none is
            // expected.
            EXPECT_EQ(read.error, c.error);
            if (!c.error) {
                EXPECT_EQ(read.parts, *whole);
            }
        }
    }
}

// GoogleTest makes a new fixture object for each test, so the folder is new too and a listing
// shows only what that test put there.
class Reconstruction : public ::testing::Test {
protected:
    kestro_vadu::testing::TempDir dir;
    // Only joins the path; the file need not exist, and some tests count on it being absent.
    std::filesystem::path at(const char* name) const { return dir.path() / name; }
};

TEST_F(Reconstruction, copies_only_rebuild_from_the_source_alone) {
    Bytes source = random_bytes(2 * kBlockSize + 300, 31);
    testing::write_bytes(at("src"), source);
    // The new file is the old one with its two first blocks swapped.
    Bytes expected(source.begin() + kBlockSize, source.begin() + 2 * kBlockSize);
    expected.insert(expected.end(), source.begin(), source.begin() + kBlockSize);
    expected.insert(expected.end(), source.begin() + 2 * kBlockSize, source.end());
    // CopyBlock takes the source block first and the destination offset second: block 1 goes to
    // offset 0 and block 0 to 1048576. Block 2 has only 300 bytes in the source, so the file ends
    // at 2097152 + 300 = 2097452.
    BlockPlan plan = {CopyBlock{1, 0}, CopyBlock{0, kBlockSize}, CopyBlock{2, 2 * kBlockSize}};
    auto r = reconstruct_file(at("src"), at("dst"), plan, {}, testing::md5_text(expected));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(testing::read_bytes(at("dst")), expected);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"dst", "src"}));
}

// The file is written front to back, yet every byte is what the plan's
// order makes it: copies in plan order, a later one over an earlier one,
// then the parts over both; bytes nothing writes are zeros.
TEST_F(Reconstruction, the_bytes_are_those_of_the_copies_in_order_then_the_parts) {
    const Bytes source = random_bytes(3 * kBlockSize + 500, 35);
    testing::write_bytes(at("src"), source);
    // In the gap case the copies fill the first block and 500 bytes from 2097152, and the block
    // between them must read as zeros. In the case with parts out of order, the part at 1500000 is
    // 3000 bytes long and the later one at 1501000 covers all but its first 1000 bytes.
    struct Case {
        const char* what;
        BlockPlan plan;
        std::vector<ByteRangePart> parts;
    } cases[] = {
        {"a sub-block copy over a block copy, and one over that",
         {CopyBlock{2, 0}, CopySubBlock{3, 5000}, CopySubBlock{3, 900'000}},
         {}},
        {"a gap before the last block", {CopyBlock{0, 0}, CopyBlock{3, 2 * kBlockSize}}, {}},
        {"parts across copies and gaps",
         {CopyBlock{1, kBlockSize}, CopySubBlock{20, 7}},
         {{kBlockSize - 10, random_bytes(30, 36)}, {1'300'000 + kSubBlockSize, random_bytes(70'000, 37)}}},
        {"parts out of order, a later one over an earlier one",
         {CopyBlock{0, 0}, CopyBlock{1, kBlockSize}, CopyBlock{2, 2 * kBlockSize}},
         {{1'500'000, random_bytes(3000, 38)}, {100, random_bytes(5000, 39)}, {1'501'000, random_bytes(4000, 40)}}},
        {"a part between the copies, then one before them",
         {CopyBlock{0, 0}, CopyBlock{2, 2 * kBlockSize}},
         {{kBlockSize + 20, random_bytes(100, 41)}, {5, random_bytes(10, 42)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain model in memory gives the expected file: each write is applied in turn, so a
        // later one wins where two overlap.
        Bytes model;
        auto put = [&](std::uint64_t to, std::span<const std::uint8_t> bytes) {
            // Growing with zeros is what makes the gaps zero in the model; a write inside the
            // present size must not shrink it.
            if (model.size() < to + bytes.size()) model.resize(to + bytes.size(), 0);
            std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(to));
        };
        for (const auto& action : c.plan) {
            std::uint64_t from = 0, to = 0, length = 0;
            if (const auto* copy = std::get_if<CopyBlock>(&action)) {
                // Widened before the multiplication, so that the product is formed in 64 bits.
                from = std::uint64_t{copy->block} * kBlockSize;
                to = copy->offset;
                length = kBlockSize;
            } else if (const auto* sub = std::get_if<CopySubBlock>(&action)) {
                // The reverse of a block copy: here the source position is a byte offset and the
                // target is counted in sub-blocks.
                from = sub->offset;
                to = std::uint64_t{sub->sub_block} * kSubBlockSize;
                length = kSubBlockSize;
            }
            // Cuts a copy at the end of the source: block 3 starts at 3145728 of 3146228 bytes,
            // which leaves 500. The subtraction needs `from` to lie within the source, as it does
            // in each case above, or it would wrap.
            length = std::min<std::uint64_t>(length, source.size() - from);
            put(to, std::span<const std::uint8_t>(source).subspan(from, length));
        }
        // Comes after all the copies, whatever their offsets, because fetched parts win over them.
        for (const auto& part : c.parts) put(part.start, part.data);

        // The same destination serves all cases, so from the second one on an existing file is
        // replaced as well.
        auto r = reconstruct_file(at("src"), at("dst"), c.plan, c.parts, testing::md5_text(model));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(testing::read_bytes(at("dst")), model);
    }
}

TEST_F(Reconstruction, the_expected_md5_is_trimmed_and_case_blind) {
    Bytes source = bytes_of("hello block world");
    testing::write_bytes(at("src"), source);
    std::string md5 = testing::md5_text(source);
    std::string upper = md5;
    // toupper is defined only for EOF and values of unsigned char, hence the inner cast.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& expected : {upper, md5 + "\n", " " + md5}) {
        auto r = reconstruct_file(at("src"), at("dst"), BlockPlan{CopyBlock{0, 0}}, {}, expected);
        EXPECT_TRUE(r) << r.error().text;
    }
}

TEST_F(Reconstruction, a_mismatch_leaves_the_destination_as_it_was) {
    testing::write_bytes(at("src"), bytes_of("new content"));
    testing::write_bytes(at("dst"), bytes_of("the user's working copy"));
    // The mixed case shows that the message quotes the expected text as it was given, not a
    // lowered form.
    const std::string wrong = "0123456789abcdef0123456789ABCDEF";
    auto r = reconstruct_file(at("src"), at("dst"), BlockPlan{CopyBlock{0, 0}}, {}, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "MD5 mismatch after reconstruction: expected=" + wrong +
                                  " actual=" + testing::md5_text(bytes_of("new content")));
    // The digest is known only once all bytes are there, so they have to be written elsewhere and
    // may take the destination's place only after the check.
    EXPECT_EQ(testing::read_bytes(at("dst")), bytes_of("the user's working copy"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"dst", "src"}));
}

TEST_F(Reconstruction, fetched_parts_win_over_copies_and_may_rebuild_in_place) {
    Bytes old = random_bytes(kBlockSize + 1000, 32);
    testing::write_bytes(at("work"), old);
    Bytes expected = old;
    // The end is exclusive: bytes 10 to 19 change, the ten that the part below carries.
    std::fill(expected.begin() + 10, expected.begin() + 20, 0xAB);
    BlockPlan plan = {CopyBlock{0, 0}, CopyBlock{1, kBlockSize}};
    std::vector<ByteRangePart> parts = {{10, Bytes(10, 0xAB)}};
    // Source and destination are one path, so the old content must stay readable until the last
    // copy is done; writing straight into the file could destroy bytes still to be copied.
    auto r = reconstruct_file(at("work"), at("work"), plan, parts, testing::md5_text(expected));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(testing::read_bytes(at("work")), expected);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"work"}));
}

// A rebuild cut short (the agent killed while it writes) leaves its work
// file beside the destination: the next rebuild of that destination takes
// its place, so that a crash does not keep a file's worth of disk for good.
TEST_F(Reconstruction, the_work_file_of_a_rebuild_cut_short_goes_with_the_next_one) {
    const Bytes source = random_bytes(2 * kBlockSize, 38);
    testing::write_bytes(at("src"), source);
    const BlockPlan plan = {CopyBlock{0, 0}, CopyBlock{1, kBlockSize}};
    const pid_t child = ::fork();
    // SIGKILL cannot be caught, so no destructor runs in the child and its work file stays. The
    // callback raises it at the first bytes shown. Should the child survive, _exit keeps it from
    // running on into the rest of the test program, and the signal check below fails.
    if (child == 0) {
        StreamedRebuild rebuild(at("src"), at("dst"), plan, std::nullopt,
                                [](std::span<const std::uint8_t>) { ::raise(SIGKILL); });
        (void)rebuild.finish();
        ::_exit(0);
    }
    int status = 0;
    // The folder may be listed only after the child is dead, or the listing would race with its
    // writes.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(entries(dir.path()).size(), 2u) << "the cut rebuild left its work file";
    EXPECT_FALSE(std::filesystem::exists(at("dst")));

    // Nothing is handed over from the dead child: this call gets only paths, plan and digest, and
    // must still clear the old work file away.
    ASSERT_TRUE(reconstruct_file(at("src"), at("dst"), plan, {}, testing::md5_text(source)));
    EXPECT_EQ(testing::read_bytes(at("dst")), source);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"dst", "src"}));
}

TEST_F(Reconstruction, a_block_copy_stops_at_the_end_of_the_source) {
    Bytes source = random_bytes(kBlockSize + 200, 33);
    testing::write_bytes(at("src"), source);
    BlockPlan plan = {CopyBlock{1, 0}};  // the last block holds 200 bytes
    auto r = reconstruct_file(at("src"), at("dst"), plan, {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    // The file is 200 bytes long; it is not filled up with zeros to a whole block.
    EXPECT_EQ(testing::read_bytes(at("dst")), Bytes(source.end() - 200, source.end()));
}

TEST_F(Reconstruction, a_part_placed_past_the_planned_file_is_refused_before_writing) {
    testing::write_bytes(at("src"), bytes_of("abc"));
    testing::write_bytes(at("dst"), bytes_of("kept"));
    // AddBlock{0, 3} makes the planned file three bytes long, and that is the limit the parts are
    // held to.
    BlockPlan plan = {AddBlock{0, 3}};
    std::vector<ByteRangePart> far = {{1'000'000'000'000, bytes_of("x")}};
    auto r = reconstruct_file(at("src"), at("dst"), plan, far, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Fetched part at offset 1000000000000 (1 bytes) reaches past the 3 bytes of the file");
    // Starts inside the file but ends at 4, one past the planned 3, so the end of a part counts
    // and not only its start.
    std::vector<ByteRangePart> overlong = {{0, bytes_of("abcd")}};
    EXPECT_FALSE(reconstruct_file(at("src"), at("dst"), plan, overlong, std::nullopt));
    EXPECT_EQ(testing::read_bytes(at("dst")), bytes_of("kept"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"dst", "src"}));
}

TEST_F(Reconstruction, missing_source_or_destination_folder) {
    // The source is opened even though the empty plan copies nothing from it.
    auto no_source = reconstruct_file(at("nope"), at("dst"), {}, {}, std::nullopt);
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().text, "Cannot open source file: No such file or directory");
    testing::write_bytes(at("src"), bytes_of("a"));
    // The folder `sub` was never made, and a rebuild does not create it.
    auto no_folder = reconstruct_file(at("src"), at("sub") / "dst", {}, {}, std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().text, "Cannot create destination file: No such file or directory");
}

TEST_F(Reconstruction, the_rebuilt_file_keeps_the_permissions_of_the_one_it_replaces) {
    testing::write_bytes(at("src"), bytes_of("abc"));
    testing::write_bytes(at("dst"), bytes_of("old"));
    // Set outright with chmod, because the mode a file gets at creation depends on the umask.
    ASSERT_EQ(::chmod(at("dst").c_str(), 0640), 0);
    ASSERT_TRUE(reconstruct_file(at("src"), at("dst"), BlockPlan{CopyBlock{0, 0}}, {}, std::nullopt));
    struct stat st {};
    ASSERT_EQ(::stat(at("dst").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Parts in pieces build the file that whole parts build; in the order of
// the file every byte is shown as it is written, out of order none is.
TEST_F(Reconstruction, a_streamed_rebuild_writes_parts_as_their_pieces_come) {
    const Bytes source = random_bytes(2 * kBlockSize + 700, 43);
    testing::write_bytes(at("src"), source);
    const BlockPlan plan = {CopyBlock{0, 0}, CopySubBlock{5, 3 * kSubBlockSize}, CopyBlock{1, kBlockSize}};
    const std::vector<ByteRangePart> in_order = {{10, random_bytes(2 * kSubBlockSize + 9, 44)},
                                                 {kBlockSize + 3, random_bytes(1'000'000, 45)}};
    const std::vector<ByteRangePart> out_of_order = {in_order[1], in_order[0]};
    for (const auto* parts : {&in_order, &out_of_order}) {
        SCOPED_TRACE(parts == &in_order ? "in order" : "out of order");
        // The rebuild from whole parts is the reference, and its digest is what the streamed one
        // is checked against.
        ASSERT_TRUE(reconstruct_file(at("src"), at("whole"), plan, *parts, std::nullopt));
        const Bytes expected = testing::read_bytes(at("whole"));

        Bytes shown;
        StreamedRebuild rebuild(
            at("src"), at("dst"), plan, testing::md5_text(expected),
            [&](std::span<const std::uint8_t> b) { shown.insert(shown.end(), b.begin(), b.end()); });
        for (const auto& part : *parts) {
            rebuild.begin_part(part.start, part.data.size());
            // The pieces do not fit the parts evenly: 1000000 bytes make 142 pieces of 7000 and a
            // last one of 6000.
            for (std::size_t k = 0; k < part.data.size(); k += 7000)
                rebuild.part_bytes(std::span(part.data).subspan(k, std::min<std::size_t>(7000, part.data.size() - k)));
        }
        auto done = rebuild.finish();
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_bytes(at("dst")), expected);
        // The value of finish tells whether the callback was shown the file, so a caller may rely
        // on the shown bytes only when it is true.
        EXPECT_EQ(*done, parts == &in_order);
        if (*done) {
            EXPECT_TRUE(shown == expected);
        }
    }
}

// Whatever order the parts come in, a rebuild tells the failure that a
// rebuild from parts held whole finds first, and leaves nothing behind.
TEST_F(Reconstruction, a_streamed_rebuild_tells_the_failure_found_first_with_the_parts_held_whole) {
    testing::write_bytes(at("src"), bytes_of("abcdef"));
    const BlockPlan plan = {CopyBlock{0, 0}};
    const Bytes far(10, 'x');
    // The plan's single block makes the planned size 1048576, though the source has six bytes, so
    // the second part at 2000000 lies past it. Nothing is read from begin_part or part_bytes here:
    // the failure comes out of finish.
    auto rebuilt = [&](const std::filesystem::path& source, const std::filesystem::path& destination) {
        StreamedRebuild rebuild(source, destination, plan, std::nullopt);
        rebuild.begin_part(0, 3);
        rebuild.part_bytes(bytes_of("xyz"));
        rebuild.begin_part(2'000'000, far.size());
        rebuild.part_bytes(far);
        return rebuild.finish();
    };
    // Two things are wrong, the folder and the place of the second part. The part is named, since
    // parts are checked before the destination is made.
    auto past = rebuilt(at("src"), at("sub") / "dst");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text,
              "Fetched part at offset 2000000 (10 bytes) reaches past the 1048576 bytes of the file");
    // Here the source is missing and the part is still too far out; the source comes first.
    auto no_source = rebuilt(at("nope"), at("dst"));
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().text, "Cannot open source file: No such file or directory");
    {
        // Goes out of scope without finish, so its destructor must remove the work file and leave
        // no destination.
        StreamedRebuild dropped(at("src"), at("dst"), plan, std::nullopt);
        dropped.begin_part(0, 3);
        dropped.part_bytes(bytes_of("xyz"));
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"src"}));
}

TEST_F(Reconstruction, copy_block_range_copies_what_the_source_has) {
    Bytes source = random_bytes(kBlockSize, 34);
    testing::write_bytes(at("src"), source);
    int src = ::open(at("src").c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(at("dst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    // A whole block is asked for from 200 bytes before the end; getting only those 200 is still a
    // success.
    EXPECT_TRUE(copy_block_range(src, dst, kBlockSize - 200, 0, kBlockSize));
    // As a signed file offset the largest 64-bit value is -1, which the seek refuses.
    auto bad_seek = copy_block_range(src, dst, std::numeric_limits<std::uint64_t>::max(), 0, 1);
    ASSERT_FALSE(bad_seek);
    EXPECT_EQ(bad_seek.error().text, "Seek failed in source: Invalid argument");
    // The source descriptor is open for reading only, so using it as the target makes the write
    // fail.
    auto bad_write = copy_block_range(src, src, 0, 0, 10);
    ASSERT_FALSE(bad_write);
    EXPECT_EQ(bad_write.error().text, "Write failed: Bad file descriptor");
    ::close(src);
    ::close(dst);
    // Still only the 200 bytes of the first call: the failed seek wrote nothing here.
    EXPECT_EQ(testing::read_bytes(at("dst")), Bytes(source.end() - 200, source.end()));
}

}  // namespace
}  // namespace kestro_vadu::blockmode
