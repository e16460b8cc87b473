/*
 * Pins the exact bytes of block-upload bodies, the parsing of their inputs and answers, and the 64
 * KiB streaming of a finished body. The encoder tests write a local file, encode a plan against it
 * and compare with the expected bytes, where integers are little-endian. An existing-file header
 * has 29 bytes, a new-file header 33 plus the bytes of the name, and an action adds 13 plus any
 * new bytes. Error tests compare whole messages or their fixed start, so a change of wording shows
 * up here.
 */
#include "blockmode/builder.h"

#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::random_bytes;

// Spaces may stand between digit pairs but not inside one; they only group the fields for the
// reader. A lone digit at the end is dropped.
Bytes hex_bytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

class UploadBody : public ::testing::Test {
protected:
    kestro_vadu::testing::TempDir dir;
    // The name is fixed, so a second call in one test replaces the first content.
    std::filesystem::path file(std::string_view content) {
        auto p = dir.path() / "local.bin";
        testing::write_bytes(p, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        return p;
    }
};

TEST_F(UploadBody, existing_file_body_byte_for_byte) {
    auto path = file("abc");
    const Md5Bytes md5 = base::md5_bytes(hex_bytes("61 62 63"));
    auto body = encode_block_upload(7, md5, 3, BlockPlan{AddBlock{0, 3}}, path);
    ASSERT_TRUE(body) << body.error().text;
    Bytes expected = hex_bytes("01 07000000");
    expected.insert(expected.end(), md5.begin(), md5.end());
    // Size 3 in eight bytes, then the action: tag 00, offset 0 in eight bytes, length 3 in four,
    // and the new bytes. With the header that makes 29 + 13 + 3 = 45.
    Bytes rest = hex_bytes("03 00000000000000 00 0000000000000000 03000000 616263");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(body->size(), 45u);
    EXPECT_EQ(*body, expected);
}

TEST_F(UploadBody, copies_are_thirteen_bytes_number_first) {
    auto path = file("");
    const Md5Bytes md5{};
    // Bytes that all differ show the byte order: 0x01020304 has to come out as 04 03 02 01.
    // 5,242,880 is 0x500000, hence 00 00 50 and five zero bytes.
    BlockPlan plan = {CopyBlock{2, 5'242'880}, CopySubBlock{0x01020304, 0x1122334455667788}};
    auto body = encode_block_upload(0xAABBCCDD, md5, 0, plan, path);
    ASSERT_TRUE(body) << body.error().text;
    ASSERT_EQ(body->size(), 29u + 13u * 2);
    EXPECT_EQ(Bytes(body->begin() + 1, body->begin() + 5), hex_bytes("DDCCBBAA"));
    EXPECT_EQ(Bytes(body->begin() + 29, body->end()),
              hex_bytes("01 02000000 0000500000000000 02 04030201 8877665544332211"));
}

TEST_F(UploadBody, a_plan_of_copies_still_needs_the_local_file) {
    auto r = encode_block_upload(1, Md5Bytes{}, 0, BlockPlan{CopyBlock{0, 0}}, dir.path() / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Cannot open file for upload request: No such file or directory");
}

TEST_F(UploadBody, an_add_block_past_the_end_of_the_file_fails_and_drops_the_partial_body) {
    auto path = file("0123456789");
    // The second action asks for bytes 8 to 10 of a file that ends at byte 9. The first one can be
    // read, so the failure comes with a body already begun.
    auto r = encode_block_upload(1, Md5Bytes{}, 10, BlockPlan{AddBlock{0, 4}, AddBlock{8, 3}}, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Read failed for AddBlock: failed to fill whole buffer");

    // The body is cut back to what the caller passed in, not emptied: the first action's bytes go,
    // the two 9s stay.
    Bytes body = {9, 9};
    auto appended = encode_upload_actions(body, BlockPlan{AddBlock{0, 4}, AddBlock{20, 1}}, path);
    ASSERT_FALSE(appended);
    EXPECT_EQ(body, (Bytes{9, 9}));
}

TEST_F(UploadBody, a_new_file_body_carries_the_name_in_utf8_bytes) {
    auto path = file("xy");
    const std::string name = "\xC3\xA9tude";  // five characters, six bytes
    const Md5Bytes md5 = base::md5_bytes(hex_bytes("78 79"));
    auto body = encode_new_file_upload(12, name, md5, 2, BlockPlan{AddBlock{0, 2}}, path);
    ASSERT_TRUE(body) << body.error().text;
    // Tag 00, folder 12, name length 6 counted in bytes, then the name; MD5 and size follow as in
    // an existing-file body.
    Bytes expected = hex_bytes("00 0C000000 06000000 C3A974756465");
    expected.insert(expected.end(), md5.begin(), md5.end());
    Bytes rest = hex_bytes("0200000000000000 00 0000000000000000 02000000 7879");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(*body, expected);
    // 39 header bytes, 13 for the action and 2 new ones: 54.
    EXPECT_EQ(body->size(), encoded_length(33 + 6, BlockPlan{AddBlock{0, 2}}));
}

TEST_F(UploadBody, plan_new_file_upload_sends_every_block_as_new_bytes) {
    const std::size_t size = 2'621'440;
    Bytes data = random_bytes(size, 21);
    auto path = dir.path() / "new.bin";
    testing::write_bytes(path, data);
    auto hashes = testing::block_hashes_of(data);
    const Md5Bytes md5 = base::md5_bytes(data);
    // The leading plus of the folder ID is accepted and leaves no trace in the body, as the last
    // check shows.
    auto body = plan_new_file_upload("+12", "n", hashes, path, size, md5);
    ASSERT_TRUE(body) << body.error().text;
    const std::size_t header = 33 + 1;
    // 34 + 39 + 2,621,440 = 2,621,513. Once this holds, the iterators into the body stay in range
    // throughout the loop below.
    ASSERT_EQ(body->size(), header + 3 * 13 + size);
    // Actions: 1 MiB at 0, 1 MiB at 1 MiB, 512 KiB at 2 MiB, each with its bytes.
    std::size_t at = header;
    for (auto [offset, length] :
         {std::pair<std::uint64_t, std::uint32_t>{0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 524'288}}) {
        Bytes want = {0};
        for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        want.insert(want.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), body->begin() + static_cast<std::ptrdiff_t>(at)))
            << "action at " << offset;
        at += want.size();
    }
    EXPECT_EQ(Bytes(body->begin() + 1, body->begin() + 5), hex_bytes("0C000000"));
}

TEST(NewFileUpload, more_than_256_MiB_is_refused_before_the_folder_id_or_the_file) {
    // Plan arithmetic only: 257 blocks of a file that is never opened.
    std::vector<std::string> hashes(257, "h");
    // ID, path and size are all unusable, so the message tells which check comes first. The size
    // is 256 MiB plus one byte.
    auto r = plan_new_file_upload("not a number", "n", hashes, "/nonexistent", 268'435'457, Md5Bytes{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "268435457 new bytes is too much for one block transfer — use a full transfer");
}

TEST(NewFileUpload, folder_ids_are_unsigned_32_bit_decimals) {
    struct Case {
        const char* id;
        const char* reason;
    };
    const Case cases[] = {
        {" 12", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"4294967296", "number too large to fit in target type"},
        {"-1", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"12a", "invalid digit found in string"},
    };
    kestro_vadu::testing::TempDir dir;
    auto path = dir.path() / "f";
    // A file of the announced size exists, which leaves the ID as the reason for the failure.
    testing::write_bytes(path, Bytes{1});
    std::vector<std::string> hashes = {"h"};
    for (const auto& c : cases) {
        auto r = plan_new_file_upload(c.id, "n", hashes, path, 1, Md5Bytes{});
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().text, std::string("Invalid folder ID '") + c.id + "': " + c.reason);
    }
    EXPECT_EQ(*parse_u32_decimal("+12"), 12u);
    // Leading zeros do not switch to octal, where 042 would be 34. The value after this one is the
    // largest that fits; one more is refused above.
    EXPECT_EQ(*parse_u32_decimal("00042"), 42u);
    EXPECT_EQ(*parse_u32_decimal("4294967295"), 4'294'967'295u);
}

TEST(Md5Hex, exactly_32_hex_digits_of_either_case) {
    auto ok = parse_md5_hex("900150983CD24FB0D6963F7D28E17F72");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, base::md5_bytes(hex_bytes("61 62 63")));

    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {std::string(31, 'a'), "Invalid MD5 hex length: 31"},
        {std::string(33, 'a'), "Invalid MD5 hex length: 33"},
        {"", "Invalid MD5 hex length: 0"},
        {"g" + std::string(31, 'a'), "Invalid MD5 hex at position 0: invalid digit found in string"},
        {std::string(30, 'a') + "a+", "Invalid MD5 hex at position 30: invalid digit found in string"},
        {"+a" + std::string(30, 'a'), "Invalid MD5 hex at position 0: invalid digit found in string"},
        // A two-byte character straddling pairs 2 and 3 fails at the first.
        {"aaa\xC3\xA9" + std::string(27, 'a'), "Invalid MD5 hex at position 2: invalid digit found in string"},
    };
    // A position is the byte offset of the pair's first digit, so a bad digit at 31 is reported as
    // 30. The sign cases matter because common number parsers would take +a as 10.
    for (const auto& c : cases) {
        auto r = parse_md5_hex(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

TEST(BlockUploadAnswer, the_file_member_else_the_whole_body) {
    // IDs arrive as numbers or strings and end up as text either way. The unknown member x and the
    // missing size do no harm.
    auto nested = parse_block_upload_response(R"({"file": {"id": 5, "name": "a", "parent_id": 1}, "x": 1})");
    ASSERT_TRUE(nested) << nested.error().text;
    EXPECT_EQ(nested->id, "5");
    auto bare = parse_block_upload_response(R"({"id": "6", "name": "b", "parent_id": 2, "size": 9})");
    ASSERT_TRUE(bare) << bare.error().text;
    EXPECT_EQ(bare->id, "6");
    EXPECT_EQ(bare->size, 9u);
    // A null file with a body that is a FileInfo by itself.
    auto both = parse_block_upload_response(R"({"file": null, "id": 7, "name": "c", "parent_id": 3})");
    ASSERT_TRUE(both) << both.error().text;
    EXPECT_EQ(both->id, "7");

    // With file null the whole body is tried instead, so the missing id is the one of the body
    // itself.
    auto bad = parse_block_upload_response(R"({"file": null, "other": 1})");
    ASSERT_FALSE(bad);
    // rfind from position 0 can match only at the very start, which makes it a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(bad.error().text.rfind("Failed to parse block upload response: missing field `id`", 0), 0u)
        << bad.error().text;
    auto junk = parse_block_upload_response("not json");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().text.rfind("Failed to parse block upload response: ", 0), 0u);
}

TEST(SyncCheckFiles, scalar_texts_of_json_values) {
    using nlohmann::json;
    // A string gives its bare content, without quotes or escapes; the other values give their
    // compact JSON. So 42 and "42" yield the same text.
    EXPECT_EQ(json_scalar_text(json(42)), "42");
    EXPECT_EQ(json_scalar_text(json("42")), "42");
    EXPECT_EQ(json_scalar_text(json(-7)), "-7");
    EXPECT_EQ(json_scalar_text(json(nullptr)), "null");
    EXPECT_EQ(json_scalar_text(json(true)), "true");
    EXPECT_EQ(json_scalar_text(json::parse(R"([1, {"a": "b"}])")), R"([1,{"a":"b"}])");
    EXPECT_EQ(json_scalar_text(json("a\"b")), "a\"b");
}

TEST(SyncCheckFiles, become_file_infos_only_with_a_name_and_a_parent) {
    auto answer = parse_sync_check_response(
        R"({"file": {"id": 42, "name": "r.docx", "parent_id": 7, "hash": "h", "can_write": true}})");
    ASSERT_TRUE(answer) << answer.error().text;
    auto info = file_info_from_sync_check(*answer->file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "42");
    EXPECT_EQ(info->parent_id, "7");
    EXPECT_EQ(info->name, "r.docx");
    // Members the answer leaves out fall back to 0, false or no value; they do not make the
    // conversion fail.
    EXPECT_EQ(info->size, 0u);
    EXPECT_EQ(info->hash, "h");
    EXPECT_TRUE(info->can_write);
    EXPECT_FALSE(info->can_download);
    EXPECT_FALSE(info->lock);
    EXPECT_FALSE(info->nb_versions);

    SyncCheckFile no_id;
    no_id.name = "n";
    no_id.parent_id = nlohmann::json("p");
    // A missing id does not stop the conversion but becomes the text null, while a missing name or
    // parent gives no result.
    EXPECT_EQ(file_info_from_sync_check(no_id)->id, "null");
    SyncCheckFile no_parent;
    no_parent.name = "n";
    EXPECT_FALSE(file_info_from_sync_check(no_parent));
    SyncCheckFile no_name;
    no_name.parent_id = nlohmann::json(1);
    EXPECT_FALSE(file_info_from_sync_check(no_name));

    SyncCheckFile id_only;
    id_only.id = nlohmann::json(99);
    EXPECT_EQ(sync_check_file_id_text(id_only), "99");
    EXPECT_EQ(sync_check_file_id_text(SyncCheckFile{}), "null");
}

}  // namespace
}  // namespace kestro_vadu::blockmode

namespace kestro_vadu::blockmode {
namespace {

// Taken by reference because each next() moves the caller's body on; after this call it has been
// read to its end.
std::vector<std::string> drain(api::StreamBody& body) {
    std::vector<std::string> chunks;
    while (true) {
        auto chunk = body.next();
        EXPECT_TRUE(chunk);
        if (!chunk || chunk->empty()) return chunks;
        chunks.push_back(std::move(*chunk));
    }
}

TEST(BytesBody, hands_over_the_bytes_in_64_KiB_pieces_with_progress_per_percent) {
    Bytes data = random_bytes(200'000, 41);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    api::StreamBody body = bytes_body(
        data, [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); }, 200'000);
    EXPECT_EQ(body.size, 200'000u);
    auto chunks = drain(body);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].size(), 65'536u);
    EXPECT_EQ(chunks[3].size(), 200'000u - 3 * 65'536u);
    std::string joined;
    for (const auto& c : chunks) joined += c;
    EXPECT_TRUE(Bytes(joined.begin(), joined.end()) == data);
    // 200,000 = 3 * 65,536 + 3,392. The pieces end at 32, 65, 98 and 100 whole percent, each a new
    // value, so each piece reports.
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                           {65'536, 200'000}, {131'072, 200'000}, {196'608, 200'000}, {200'000, 200'000}}));
}

TEST(BytesBody, reports_nothing_without_a_callback_and_ends_at_once_when_empty) {
    // 70,000 bytes of value 1: one full piece and one of 4,464.
    api::StreamBody quiet = bytes_body(Bytes(70'000, 1));
    EXPECT_EQ(drain(quiet).size(), 2u);
    int calls = 0;
    api::StreamBody empty = bytes_body(
        Bytes{}, [&](std::uint64_t, std::uint64_t) { ++calls; }, 0);
    // The first piece is already the empty end mark, so no bytes go out and there is no progress
    // to report.
    EXPECT_TRUE(drain(empty).empty());
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestro_vadu::blockmode
