// The block-mode server calls, the sync check and the block-mode download,
// against the fake file server.

#include <gtest/gtest.h>

#include <fstream>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "base/md5.h"
#include "blockmode/api.h"
#include "blockmode/signatures.h"
#include "support/fake_file_times.h"
#include "support/transfer_fixture.h"

namespace kestro_vadu::blockmode {
namespace {

using kestro_vadu::testing::random_content;
using kestro_vadu::testing::RangeMode;
using kestro_vadu::testing::TransferTest;

constexpr const char* kTask = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

class ServerCalls : public TransferTest {};

TEST_F(ServerCalls, master_hashes_and_their_errors) {
    // 2,100,000 bytes are two blocks of 1,048,576 and a rest of 2,848, and the short last block
    // has a hash of its own: three in all.
    std::string id = server_.add_file("a.bin", "1", random_content(2'100'000, 1));
    auto hashes = fetch_master_hashes(api_, id);
    ASSERT_TRUE(hashes) << hashes.error().text;
    EXPECT_EQ(hashes->size(), 3u);

    auto missing = fetch_master_hashes(api_, "77");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, R"(fetch_master_hashes failed (404 Not Found): {"error":"File not found"})");
    // The status is read back out of the error text, so the wording "failed (404" is something
    // callers depend on and not just a message.
    EXPECT_EQ(api::files::status_from_error(missing.error().text), 404);

    // Despite its name, fail() also stands in for odd successes: here the next matching answer is
    // a 200 with this body. The count of 1 uses it up, so the later fetch in this test gets the
    // real hashes again.
    server_.fail("GET", "/api/hash/", 200, 1, R"({"hashes":"abc"})");
    auto bad = fetch_master_hashes(api_, id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("Failed to parse master hashes response: ", 0), 0u);

    server_.expire_access_token();
    // The expired token costs one refresh, and the caller still gets the hashes.
    EXPECT_TRUE(fetch_master_hashes(api_, id));
    EXPECT_EQ(server_.refresh_count(), 1);
}

TEST_F(ServerCalls, sub_block_signatures_are_indexed_by_weak_signature) {
    // The outer list follows the order of the blocks asked for, so its first entry belongs to
    // block 3 and its second to block 5.
    server_.fail(
        "POST", "/api/hash/", 200, 1,
        R"({"hashes":[[{"xor":0,"md5":"m0"},{"xor":7,"md5":"m1"}],[{"xor":7,"md5":"m2"},{"xor":9,"md5":"m3"}]]})");
    std::vector<std::uint32_t> blocks{3, 5};
    auto index = fetch_sub_block_signatures(api_, "12", blocks);
    ASSERT_TRUE(index) << index.error().text;
    EXPECT_EQ(server_.requests_to("POST", "/api/hash/12").at(0).body, R"({"offsets":[3,5]})");
    // Four entries came but only the keys 7 and 9 exist: an entry whose weak signature is 0 is
    // left out of the index.
    ASSERT_EQ(index->size(), 2u);
    ASSERT_EQ(index->at(7).size(), 2u);
    EXPECT_EQ(index->at(7)[0].md5, "m1");
    // Sub-blocks are numbered through the whole file, 16 to a block of 1 MiB: entry 1 of block 3
    // is 3 * 16 + 1 = 49, and entry 0 of block 5 is 5 * 16 = 80. Signature 7 occurs in both
    // blocks, so one key holds a list.
    EXPECT_EQ(index->at(7)[0].sub_block, 49u);
    EXPECT_EQ(index->at(7)[1].sub_block, 80u);
    EXPECT_EQ(index->at(9)[0].sub_block, 81u);

    server_.fail("POST", "/api/hash/", 404, 1, "no such file");
    auto missing = fetch_sub_block_signatures(api_, "12", blocks);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "fetch_sub_block_signatures failed (404 Not Found): no such file");
    server_.fail("POST", "/api/hash/", 200, 1, R"({"hashes":[[{"md5":"x"}]]})");
    auto bad = fetch_sub_block_signatures(api_, "12", blocks);
    ASSERT_FALSE(bad);
    // rfind with position 0 asks whether the text begins with the prefix; whatever the JSON reader
    // adds after it is left open.
    EXPECT_EQ(bad.error().text.rfind("Failed to parse sub-block signatures: missing field `xor`", 0), 0u);
}

TEST_F(ServerCalls, signatures_are_asked_only_for_server_blocks_the_local_file_lacks) {
    const std::string a = random_content(1'048'576, 2), b = random_content(1'048'576, 3),
                      c = random_content(1'048'576, 4), d = random_content(1'048'576, 5);
    // Blocks are matched by hash wherever they lie: the local file holds b and a in swapped
    // places, so only c, server block 2, has no local twin. Its sub-blocks may still hold pieces
    // of d, which is why their signatures are worth asking for. The offsets in the request are
    // block numbers, not byte positions.
    std::string id = server_.add_file("p.bin", "1", a + b + c);
    auto p = write_local("p.bin", b + a + d);
    auto local_hashes = block_md5_list(p);
    auto server_hashes = fetch_master_hashes(api_, id);
    ASSERT_TRUE(local_hashes && server_hashes);
    Md5Bytes md5{};

    auto body = plan_block_upload(api_, id, *local_hashes, *server_hashes, p, md5, 3 * 1'048'576);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(server_.requests_to("POST", "/api/hash/" + id).at(0).body, R"({"offsets":[2]})");

    server_.clear_requests();
    // With the same list on both sides no server block is lacking, so the plan is made without any
    // request.
    auto same = plan_block_upload(api_, id, *server_hashes, *server_hashes, p, md5, 3 * 1'048'576);
    ASSERT_TRUE(same);
    EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ServerCalls, file_ids_must_be_unsigned_32_bit_decimals) {
    auto p = write_local("f.bin", "abc");
    // The same list serves as local and as server hashes, so no signatures are needed and the
    // outcome turns on the id alone.
    std::vector<std::string> local{"l"};
    struct Case {
        std::string id;
        std::optional<std::uint32_t> value;
        std::string reason;
    } cases[] = {
        {"00042", 42, ""},
        {"+42", 42, ""},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"4294967296", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto body = plan_block_upload(api_, c.id, local, local, p, Md5Bytes{}, 3);
        if (c.value) {
            ASSERT_TRUE(body) << body.error().text;
            std::uint32_t id = 0;
            // The id sits in bytes 1 to 4 of the body, lowest byte first: 42 is stored as 2A 00 00
            // 00. A change to that layout breaks this loop and the server's reading of the body
            // alike.
            for (int i = 0; i < 4; ++i) id |= std::uint32_t{(*body)[1 + i]} << (8 * i);
            EXPECT_EQ(id, *c.value);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().text, "Invalid file ID '" + c.id + "': " + c.reason);
        }
    }
}

TEST_F(ServerCalls, the_block_upload_streams_the_body_with_progress) {
    testing::ProgressLog progress;
    server_.fail("PUT", "/api/sync/upload/", 200, 1, R"({"file":{"id":8,"name":"x","parent_id":1,"size":5}})");
    Bytes body(300'000, 0x41);
    auto info = upload_blocks(api_, kTask, body, progress.callback());
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->id, "8");
    auto put = server_.requests_to("PUT", "/api/sync/upload/" + std::string(kTask)).at(0);
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("Content-Length"), "300000");
    EXPECT_EQ(put.body_size, 300'000u);
    auto calls = progress.calls();
    // Progress opens with a report of 0 before any piece is sent, then counts 64 KiB pieces, and
    // ends on the full size.
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{300'000}));
    EXPECT_EQ(calls[1], std::make_pair(std::uint64_t{65'536}, std::uint64_t{300'000}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{300'000}, std::uint64_t{300'000}));
}

TEST_F(ServerCalls, the_block_upload_answers) {
    // The file may come inside "file" or as the answer itself. A null "file" counts as absent, so
    // the second case reads its id from the top level, while the third finds none there and fails.
    struct Case {
        int status;
        std::string body;
        std::string result;  // the id, or the error text
        bool ok;
    } cases[] = {
        {200, R"({"id":"9","name":"x","parent_id":1})", "9", true},
        {200, R"({"file":null,"id":10,"name":"x","parent_id":1})", "10", true},
        {200, R"({"file":null})", "Failed to parse block upload response: missing field `id`", false},
        {401, "expired", "Block upload failed (401 Unauthorized): expired", false},
        {503, "", "Block upload failed (503 Service Unavailable): ", false},
    };
    for (const auto& c : cases) {
        testing::ProgressLog progress;
        server_.fail("PUT", "/api/sync/upload/", c.status, 1, c.body);
        auto info = upload_blocks(api_, kTask, Bytes(10, 1), progress.callback());
        ASSERT_EQ(info.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(info->id, c.result);
        } else {
            EXPECT_EQ(info.error().text.rfind(c.result, 0), 0u) << info.error().text;
            // (0, 10), then the one piece; the report after success is missing.
            EXPECT_EQ(progress.calls().size(), 2u);
        }
    }
    // The 401 case ended in an error without a refresh: unlike the hash calls, the upload does not
    // renew the token and try again.
    EXPECT_EQ(server_.refresh_count(), 0);
}

// The server applies a body's actions as they come: where two write the same
// bytes the later stands, and actions in any order of offsets build the same
// content.
TEST_F(ServerCalls, the_server_applies_the_actions_in_the_order_of_the_body) {
    constexpr std::uint64_t MiB = kBlockSize;
    // The last new piece starts behind two blocks and one sub-block, at 2,162,688. New bytes are
    // read from the source at the same offset they are written to, so the source has to reach past
    // that point; its 3 MiB do.
    constexpr std::uint64_t tail = 2 * MiB + kSubBlockSize;
    const std::string old = random_content(2 * MiB, 71), fresh = random_content(3 * MiB, 72);
    const auto bytes_of = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::string overlaid = old;  // the first two cases keep the old size
    overlaid.replace(100, 1000, fresh.substr(100, 1000));
    // The expected bytes in order of offset: old block 1, old block 0, the old sub-block 5, which
    // starts at 327,680, and ten new bytes. The plan below names the same four pieces in another
    // order.
    const std::string swapped =
        old.substr(MiB) + old.substr(0, MiB) + old.substr(5 * kSubBlockSize, kSubBlockSize) + fresh.substr(tail, 10);
    // A copy names the number of an old block or sub-block and then the byte offset to write it
    // to; an AddBlock names an offset and a length. The first two cases hold the same three
    // actions and differ only in which comes last over bytes 100 to 1,099.
    struct Case {
        const char* what;
        BlockPlan plan;
        std::string content;
    } cases[] = {
        {"new bytes over a copy", {CopyBlock{0, 0}, AddBlock{100, 1000}, CopyBlock{1, MiB}}, overlaid},
        {"a copy over new bytes", {AddBlock{100, 1000}, CopyBlock{0, 0}, CopyBlock{1, MiB}}, old},
        {"offsets out of order",
         {AddBlock{tail, 10}, CopyBlock{0, MiB}, CopySubBlock{5, 2 * MiB}, CopyBlock{1, 0}},
         swapped},
    };
    const auto source = write_local("fresh.bin", fresh);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = server_.add_file(std::string(c.what) + ".bin", "1", old);
        // The digest and the size in the body describe the finished content, not the old file and
        // not the source that the new bytes come from.
        auto body = encode_block_upload(static_cast<std::uint32_t>(std::stoul(id)),
                                        base::md5_bytes(bytes_of(c.content)), c.content.size(), c.plan, source);
        ASSERT_TRUE(body) << body.error().text;
        auto info = upload_blocks(api_, kTask, std::move(*body));
        ASSERT_TRUE(info) << info.error().text;
        EXPECT_TRUE(server_.content(id) == c.content);
    }
}

TEST_F(ServerCalls, sync_check_outcomes) {
    // Each call first sets the next answer and then makes the check that uses it up, so the cases
    // cannot mix. The status picks the outcome: 200 up to date, 206 resume, 210 delta, 404 not
    // found, and the 502 below is an error.
    auto outcome = [&](int status, std::string body) {
        server_.fail("POST", "/api/sync/check", status, 1, std::move(body));
        return sync_check(api_, "n.bin", "abc", "4", kTask, 300'000);
    };
    auto up = outcome(200, R"({"file":{"id":4711,"name":"n.bin","parent_id":4}})");
    ASSERT_TRUE(up);
    EXPECT_EQ(std::get<UpToDate>(*up).file->id, "4711");
    // The size goes out as a JSON string, not as a number. back() picks the latest check, since
    // requests pile up on the server.
    EXPECT_EQ(
        server_.requests_to("POST", "/api/sync/check").back().body,
        R"({"md5":"abc","name":"n.bin","parentFolder":"4","size":"300000","task":")" + std::string(kTask) + R"("})");
    // For a 200 the status is enough: an unreadable body still means up to date, only without file
    // details. In the same way a 206 without a length resumes at 0, and a 210 without a file gives
    // an empty id, which a caller has to expect.
    EXPECT_FALSE(std::get<UpToDate>(*outcome(200, "garbage")).file);
    EXPECT_EQ(std::get<Resume>(*outcome(206, "{}")).offset, 0u);
    EXPECT_EQ(std::get<Resume>(*outcome(206, R"({"task":{"length":77}})")).offset, 77u);
    auto delta = outcome(210, R"({"file":{"id":12},"hashes":["a","b"]})");
    EXPECT_EQ(std::get<Delta>(*delta).file_id, "12");
    EXPECT_EQ(std::get<Delta>(*delta).hashes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<Delta>(*outcome(210, "{}")).file_id, "");
    EXPECT_TRUE(std::holds_alternative<NotFound>(*outcome(404, "")));
    auto failed = outcome(502, "<html>bad gateway</html>");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "sync/check failed (502): <html>bad gateway</html>");
    EXPECT_EQ(api::files::status_from_error(failed.error().text), 502);

    // The sync check goes through the client's POST: an expired token is
    // refreshed and the check repeated once.
    server_.expire_access_token();
    // No answer is set up here, so the fake server itself looks for the file and finds none.
    EXPECT_TRUE(std::holds_alternative<NotFound>(*sync_check(api_, "none.bin", "abc", "4", kTask, 1)));
    EXPECT_EQ(server_.refresh_count(), 1);
}

TEST(MultipartBoundary, is_read_from_the_content_type) {
    // The value ends at a semicolon or at a space after it, and quotes and surrounding spaces are
    // dropped. A type without a boundary gives nullopt, not an empty string, so a caller can tell
    // that it is missing.
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/byteranges; boundary=XYZ", "XYZ"},
        {"multipart/byteranges; boundary=\"XYZ\"", "XYZ"},
        {"multipart/byteranges; boundary= 00000000000000000001 ", "00000000000000000001"},
        {"multipart/byteranges; boundary=abc; charset=x", "abc"},
        {"multipart/byteranges; boundary=abc boundary=def", "abc"},
        {"multipart/byteranges", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(WorkFiles, sit_beside_the_local_copy) {
    // The suffix takes the place of the extension; a name without one, such as README, has it
    // added at the end.
    EXPECT_EQ(rebuilt_work_path("/c/report.docx"), "/c/report.tmp_blockmode");
    EXPECT_EQ(empty_source_path("/c/report.docx"), "/c/report.tmp_empty");
    EXPECT_EQ(rebuilt_work_path("/c/README"), "/c/README.tmp_blockmode");
}

class BlockDownload : public TransferTest {
protected:
    // A server copy and a local copy that differ in the given regions.
    std::pair<std::string, std::filesystem::path> differing(std::size_t size,
                                                            std::vector<std::pair<std::size_t, std::size_t>> regions) {
        base_ = random_content(size, 20);
        server_side_ = base_;
        std::uint32_t seed = 30;
        // Each region is overwritten with the same number of bytes, drawn with a seed of its own,
        // so both copies stay equal in length and all other bytes keep their offsets.
        for (auto [at, n] : regions) server_side_.replace(at, n, random_content(n, seed++));
        std::string id = server_.add_file("d.bin", "1", server_side_);
        return {id, write_local("d.bin", base_)};
    }
    // The size comes from server_side_ and the digest from the fake server. A test that does not
    // use differing() must set server_side_ to what the server holds before calling this, or the
    // two describe different files.
    base::Result<void> run(const std::string& id, const std::filesystem::path& p,
                           const api::ProgressCallback& progress = {}) {
        return download_blocks(api_, id, p, server_side_.size(), server_.md5_of(id), progress);
    }
    std::string range_header(const std::string& id) const {
        auto reqs = server_.requests_to("GET", "/api/file/" + id + "/download");
        // The latest download request counts; an empty string means that there was none or that it
        // had no Range.
        return reqs.empty() ? std::string() : reqs.back().header("Range");
    }
    std::string base_, server_side_;
};

TEST_F(BlockDownload, fetches_only_the_missing_ranges_in_one_request) {
    auto [id, p] = differing(3'000'000, {{1'500'000, 1000}});
    testing::ProgressLog progress;

    auto done = run(id, p, progress.callback());

    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(p), server_side_);
    // The changed bytes 1,500,000 to 1,500,999 lie in sub-block 22, which runs from 22 * 65,536 =
    // 1,441,792 to 1,507,327. The rest of that block is found in the local copy, so 64 KiB are
    // fetched for a change of 1,000 bytes.
    EXPECT_EQ(range_header(id), "bytes=1441792-1507327");
    // The middle report counts fetched bytes only. Copied bytes are not reported on their own, so
    // the last report jumps to the full size.
    EXPECT_EQ(progress.calls(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                    {0, 3'000'000}, {65'536, 3'000'000}, {3'000'000, 3'000'000}}));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});
}

TEST_F(BlockDownload, the_rebuilt_copy_is_known_so_its_next_read_hashes_no_block) {
    auto [id, p] = differing(3 * 1'048'576 + 777, {{5, 100}, {2'000'000, 70'000}});
    ASSERT_TRUE(run(id, p));
    ASSERT_EQ(testing::read_file(p), server_side_);
    // Read after the rebuild, so hashing done during it does not count. An unchanged number below
    // shows that the content was described without hashing a block again.
    const auto hashed = api::files::block_md5s_computed();
    auto known = api::files::known_content(p);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->md5, server_.md5_of(id));
    EXPECT_EQ(known->block_md5s, block_md5_list(p, 1).value());
    EXPECT_EQ(api::files::block_md5s_computed(), hashed);

    // The copy described from memory serves the next download once it has
    // been left alone for a while.
    testing::FileTimesOverride times;
    times->run_ahead_by(std::chrono::seconds(10));
    ASSERT_TRUE(api::files::known_content(p));
    ASSERT_TRUE(api::files::remembered_content(p));
    // Both the string and the server must change together, since run() takes the size from one and
    // the digest from the other.
    server_side_.replace(1'048'576, 10, "0123456789");
    server_.set_content(id, server_side_);
    ASSERT_TRUE(run(id, p));
    EXPECT_EQ(testing::read_file(p), server_side_);
}

TEST_F(BlockDownload, a_plan_of_copies_only_makes_no_range_request) {
    // Server and local copy hold the same two blocks in opposite order, so the block hashes alone
    // give the whole plan: neither signatures nor bytes are asked for, and progress goes from 0
    // straight to the end.
    const std::string a = random_content(1'048'576, 2), b = random_content(1'048'576, 3);
    std::string id = server_.add_file("d.bin", "1", b + a);
    server_side_ = b + a;
    auto p = write_local("d.bin", a + b);
    testing::ProgressLog progress;
    ASSERT_TRUE(run(id, p, progress.callback()));
    EXPECT_EQ(testing::read_file(p), b + a);
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 0u);
    EXPECT_EQ(server_.count("POST", "/api/hash/" + id), 0u);
    EXPECT_EQ(progress.calls(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2'097'152}, {2'097'152, 2'097'152}}));
}

TEST_F(BlockDownload, failures_leave_the_local_copy_untouched_and_no_work_file) {
    // Each case sets up its fault through the id because the file is added only inside the loop. A
    // missing part and wrong bytes are both noticed at the final MD5 check; the other faults stop
    // the download with messages of their own.
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> arrange;
        std::string error;
    } cases[] = {
        {"a range answer without one of its parts",
         [&](const std::string&) { server_.set_range_mode(RangeMode::DropLastPart); },
         "File reconstruction failed: MD5 mismatch after reconstruction: expected="},
        {"wrong bytes", [&](const std::string&) { server_.set_range_mode(RangeMode::WrongBytes); },
         "File reconstruction failed: MD5 mismatch after reconstruction: expected="},
        {"a truncated multipart answer", [&](const std::string&) { server_.set_range_mode(RangeMode::Truncate); },
         "Multipart part shorter than its Content-Range"},
        {"no boundary", [&](const std::string&) { server_.set_range_mode(RangeMode::NoBoundary); },
         "Missing boundary in multipart response: multipart/byteranges"},
        {"the Range ignored", [&](const std::string&) { server_.set_range_mode(RangeMode::IgnoreRange); },
         "Multipart range download failed (200): "},
        {"a 401, never refreshed here",
         [&](const std::string& id) { server_.fail("GET", "/api/file/" + id + "/download", 401, 1, "expired"); },
         "Multipart range download failed (401): expired"},
        {"a 416", [&](const std::string& id) { server_.fail("GET", "/api/file/" + id + "/download", 416, 1, "no"); },
         "Multipart range download failed (416): no"},
        {"a malformed part",
         [&](const std::string& id) {
             // The part has a header but no Content-Range, so there is no telling where its bytes
             // belong.
             server_.fail("GET", "/api/file/" + id + "/download", 206, 1, "--b\r\nContent-Type: x\r\n\r\nabc--b--",
                          "multipart/byteranges; boundary=b");
         },
         "Multipart part without a usable Content-Range"},
        {"no block hashes", [&](const std::string&) { server_.fail("GET", "/api/hash/", 200, 1, R"({"hashes":[]})"); },
         "Remote file has no block hashes (empty file?)"},
        {"a part placed past the end of the file",
         [&](const std::string&) { server_.set_range_mode(RangeMode::PastTheEnd); },
         "File reconstruction failed: Fetched part at offset 10995"},
        {"the connection closed inside the answer",
         [&](const std::string&) { server_.set_range_mode(RangeMode::CutBody); }, "Failed to read multipart body: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The changes fall in blocks 0, 2 and 4, too far apart for one range, so the answer has to
        // be multipart and its faults can show.
        auto [id, p] = differing(5'000'000, {{100'000, 1000}, {2'500'000, 1000}, {4'900'000, 1000}});
        c.arrange(id);
        auto done = run(id, p);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text.rfind(c.error, 0), 0u) << done.error().text;
        EXPECT_EQ(testing::read_file(p), base_);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});
        // This holds for the 401 case too: the range request passes the refusal on and does not
        // refresh the token.
        EXPECT_EQ(server_.refresh_count(), 0);
        // The range mode stays on the server until it is set again, so it is put back, and the
        // file removed, before the next case adds its own.
        server_.set_range_mode(RangeMode::Honour);
        server_.remove_file(id);
    }
}

// However the parts of a multipart answer come, in order or not, over one
// another or with stray bytes between them, the copy is rebuilt as the
// server holds it.
TEST_F(BlockDownload, parts_in_any_order_rebuild_the_servers_copy) {
    std::uint64_t asked = 0;  // the bytes of the ranges, as the first answer brings them
    // Honour has to stay first: it fills in the byte count that the other three modes are compared
    // with.
    for (RangeMode mode : {RangeMode::Honour, RangeMode::Reversed, RangeMode::Overlapping, RangeMode::PaddedParts}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto [id, p] = differing(5'000'000, {{100'000, 1000}, {2'500'000, 1000}, {4'900'000, 1000}});
        server_.set_range_mode(mode);
        testing::ProgressLog progress;

        auto done = run(id, p, progress.callback());

        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_file(p), server_side_);
        ASSERT_EQ(progress.calls().size(), 3u);
        EXPECT_EQ(progress.first(), (std::pair<std::uint64_t, std::uint64_t>{0, 5'000'000}));
        // The bytes the parts carried, those sent twice included.
        if (mode == RangeMode::Honour) asked = progress.calls()[1].first;
        // The middle report follows what arrived, not what was asked for or kept. Overlapping
        // parts repeat 1,000 bytes and so raise it by that much, while stray bytes between parts
        // do not count.
        EXPECT_EQ(progress.calls()[1].first, asked + (mode == RangeMode::Overlapping ? 1000 : 0));
        EXPECT_EQ(progress.last(), (std::pair<std::uint64_t, std::uint64_t>{5'000'000, 5'000'000}));
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});
        server_.set_range_mode(RangeMode::Honour);
        server_.remove_file(id);
    }
}

TEST_F(BlockDownload, a_single_range_cut_short_fails_as_a_read_and_keeps_the_copy) {
    // Bytes 10 to 19 lie in the first sub-block, so a single range of 64 KiB is asked for. Such an
    // answer has no multipart framing and takes its own path, with its own error texts.
    auto [id, p] = differing(2'000'000, {{10, 10}});
    server_.set_range_mode(RangeMode::CutBody);
    auto done = run(id, p);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text.rfind("Failed to read range response: ", 0), 0u) << done.error().text;
    EXPECT_EQ(testing::read_file(p), base_);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});
}

TEST_F(BlockDownload, a_single_range_failure_quotes_the_bare_status) {
    auto [id, p] = differing(2'000'000, {{10, 10}});
    server_.fail("GET", "/api/file/" + id + "/download", 401, 1, "expired");
    auto done = run(id, p);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "Range download failed (401): expired");

    // The whole file of 2,000,000 bytes now comes in answer to a request for 65,536. Here the byte
    // count gives it away, whereas the multipart path quotes the status 200.
    server_.set_range_mode(RangeMode::IgnoreRange);
    done = run(id, p);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text,
              "Range download failed: the server ignored the Range and sent more than the 65536 bytes asked for");
    EXPECT_EQ(testing::read_file(p), base_);
}

TEST_F(BlockDownload, limits_on_the_server_file) {
    auto p = write_local("x.bin", "x");
    // 4,294,967,296 is 2 to the power of 32, the first size refused, and the refusal comes before
    // any request. One byte less passes the limit, and the call then fails only because the server
    // has no file 1.
    auto huge = download_blocks(api_, "1", p, 4'294'967'296ull, std::string(32, '0'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text, "4294967296 bytes is beyond block mode — use a full transfer");
    EXPECT_EQ(server_.requests().size(), 0u);
    auto below = download_blocks(api_, "1", p, 4'294'967'295ull, std::string(32, '0'));
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().text.rfind("fetch_master_hashes failed (404 Not Found)", 0), 0u);
}

TEST_F(BlockDownload, a_missing_local_copy_is_rebuilt_from_nothing) {
    const std::string content = random_content(1'500'000, 8);
    std::string id = server_.add_file("d.bin", "1", content);
    // Needed because run() takes the size from here; differing(), which sets it otherwise, is not
    // used.
    server_side_ = content;
    auto p = local("d.bin");
    ASSERT_TRUE(run(id, p));
    EXPECT_EQ(testing::read_file(p), content);
    // With no local bytes to copy from, one range covers the file from 0 to its last byte,
    // 1,499,999.
    EXPECT_EQ(range_header(id), "bytes=0-1499999");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});
}

// The empty file a missing copy is rebuilt from cannot be made: the bytes
// are fetched, their progress told, and then the download fails.
TEST_F(BlockDownload, a_missing_local_copy_without_room_for_its_empty_source_fails_after_the_fetch) {
    const std::string content = random_content(1'500'000, 9);
    std::string id = server_.add_file("d.bin", "1", content);
    server_side_ = content;
    auto p = local("d.bin");
    // A folder already has the name of the empty source, so the file cannot be created there.
    std::filesystem::create_directory(empty_source_path(p));
    testing::ProgressLog progress;

    auto done = run(id, p, progress.callback());

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "Cannot create empty source: File exists");
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 1u);
    // Progress reaches the full size although the download fails afterwards, so a caller must go
    // by the result and not take the last report as success.
    EXPECT_EQ(progress.calls(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1'500'000}, {1'500'000, 1'500'000}}));
    // Only the folder made by this test is left: no local copy and no rebuilt work file.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.tmp_empty"});
}

TEST_F(BlockDownload, server_hashes_in_capitals_match_no_local_block) {
    auto [id, p] = differing(2'200'000, {{5, 5}});
    // The real hashes have to be fetched before the altered answer is set up, or this call would
    // use it up.
    auto hashes = fetch_master_hashes(api_, id);
    nlohmann::json upper = nlohmann::json::array();
    for (auto h : *hashes) {
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF, and char may be signed.
        for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        upper.push_back(h);
    }
    server_.fail("GET", "/api/hash/", 200, 1, nlohmann::json{{"hashes", upper}}.dump());
    server_.clear_requests();
    ASSERT_TRUE(run(id, p));
    EXPECT_EQ(testing::read_file(p), server_side_);
    // Hashes are compared letter by letter, case included, so all three blocks count as lacking.
    // That costs a request for their signatures, but the rebuilt copy is still right.
    EXPECT_EQ(server_.requests_to("POST", "/api/hash/" + id).at(0).body, R"({"offsets":[0,1,2]})");
}

// The sub-block answer for one block: `count` entries, all without a weak
// signature but the one at `at`, which describes the local copy's first
// 64 KiB, so the matcher finds it there.
std::string sub_blocks_naming_local_start(const std::string& local_copy, std::size_t count, std::size_t at) {
    // Both signatures below read 64 KiB from here, so the local copy must be at least that long.
    const auto* start = reinterpret_cast<const std::uint8_t*>(local_copy.data());
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // Only this entry can match: a weak signature of 0 is never entered in the index, as the
        // signature test above shows.
        if (i == at)
            list.push_back({{"xor", weak_signature(start)},
                            {"md5", base::md5_hex(std::span(start, static_cast<std::size_t>(kSubBlockSize)))}});
        else
            list.push_back({{"xor", 0}, {"md5", ""}});
    }
    return nlohmann::json{{"hashes", nlohmann::json::array({list})}}.dump();
}

TEST_F(BlockDownload, sub_block_numbers_are_held_to_the_block_and_the_file) {
    const std::string cached = random_content(1'048'576, 40);
    server_side_ = random_content(300'000, 41);  // one block, five sub-blocks
    std::string id = server_.add_file("d.bin", "1", server_side_);

    // Number 7 of that block lies past the end of the server's file:
    // refused before anything is fetched or written.
    auto p = write_local("d.bin", cached);
    // Sub-block 7 would start at 7 * 65,536 = 458,752, while the server's file ends at 300,000
    // within sub-block 4. The number is valid for a block of 16 entries, so the file size has to
    // be checked as well.
    server_.fail("POST", "/api/hash/", 200, 1, sub_blocks_naming_local_start(cached, 16, 7));
    auto refused = run(id, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Block plan writes at 458752 past the end of the 300000-byte file");
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 0u);
    EXPECT_EQ(testing::read_file(p), cached);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"d.bin"});

    // A 17th entry would be numbered as the next block's first sub-block:
    // it is no sub-block of this block, and the download goes on without it.
    server_.fail("POST", "/api/hash/", 200, 1, sub_blocks_naming_local_start(cached, 17, 16));
    // The same id and path serve again because the refusal changed neither copy. With no usable
    // signature left there is nothing to copy, so the content has to come from the server.
    auto done = run(id, p);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(p), server_side_);
}

}  // namespace
}  // namespace kestro_vadu::blockmode
