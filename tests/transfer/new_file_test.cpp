// Creating a new server file: the multipart form for small files and after
// any block-mode failure, the new-file block body for larger ones.

#include <gtest/gtest.h>

#include <fstream>

#include "api/files/file_helpers.h"
#include "api/files/new_file.h"
#include "support/transfer_fixture.h"
#include "transfer/new_file.h"

namespace kestro_vadu::transfer {
namespace {

using namespace api;
using namespace api::files;

using testing::random_content;
using testing::TransferTest;

// Creates files on the fixture's server through create_file and tells from the requests the server
// recorded which road the content took. Below 262'144 bytes it goes straight out as a multipart
// form; from that size on a sync check is asked first, and its answer decides between a block
// body, no transfer at all, or the form as a last resort. Tests script the server's next answers
// with server_.fail before the call, then compare the stored content, the request counts and the
// logged warning. The task id below ends the path of a block upload, so the same constant finds
// that request again.
constexpr const char* kTask = "7d1e2c3b-4a5f-4e6d-8c7b-9a0b1c2d3e4f";

class CreateFile : public TransferTest {
protected:
    base::Result<FileInfo> create(const std::string& name, const std::string& folder, const std::filesystem::path& p,
                                  const ProgressCallback& progress = {}) {
        return create_file(api_, name, folder, p, kTask, progress);
    }
};

TEST_F(CreateFile, a_small_file_is_sent_as_a_multipart_form) {
    // One byte short of 256 KiB, the largest size that skips the sync check; the failure cases
    // further down use 262'144 and do reach it.
    const std::string content = random_content(262'143, 1);
    auto p = write_local("copy.bin", content);
    testing::ProgressLog progress;

    auto created = create("Rapport — v2 élève.bin", "31", p, progress.callback());

    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(created->name, "Rapport — v2 élève.bin");
    EXPECT_EQ(created->parent_id, "31");
    EXPECT_EQ(server_.content(created->id), content);
    EXPECT_EQ(server_.count("POST", "/api/sync/check"), 0u);
    auto post = server_.requests_to("POST", "/api/file/upload").at(0);
    EXPECT_EQ(post.header("X-Part-FolderId"), "31");
    EXPECT_EQ(post.header("X-Part-Content-Type"), "application/octet-stream");
    EXPECT_EQ(post.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    // The total is the file's own length, not that of the form around it, and a file this small
    // reports just its start and its end.
    EXPECT_EQ(progress.calls(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 262'143}, {262'143, 262'143}}));
}

TEST_F(CreateFile, the_file_name_cannot_break_out_of_its_header) {
    auto p = write_local("copy.txt", "content");
    auto created = create("a \"quoted\" back\\slash.txt", "31", p);
    ASSERT_TRUE(created) << created.error().text;
    auto post = server_.requests_to("POST", "/api/file/upload").at(0);
    // Inside the quoted header value a backslash goes before each quote and each backslash. The
    // server undoes this, so the name it stores is the one asked for.
    EXPECT_EQ(post.header("X-Part-Filename"), "a \\\"quoted\\\" back\\\\slash.txt");
    EXPECT_EQ(server_.name_of(created->id), "a \"quoted\" back\\slash.txt");

    // A line break cannot travel in the header, and another name would be a
    // file the user never named: refused before anything is sent, whichever
    // path the size would take.
    for (std::size_t size : {7u, 300'000u}) {
        // Seven bytes would go as a form and 300'000 through the sync check, so the refusal has to
        // come before the size is looked at for a road.
        auto big = write_local("copy.bin", random_content(size, 9));
        for (const char* name : {"a\r\nX-Injected: 1.txt", "line\nbreak.txt", "cr\r.txt"}) {
            // The creation above and the names before this one must not count, or the zero below
            // would say nothing about this call.
            server_.clear_requests();
            auto refused = create(name, "31", big);
            ASSERT_FALSE(refused) << name;
            EXPECT_EQ(refused.error().text, "The file name holds a line break, which the server cannot take");
            EXPECT_EQ(server_.requests().size(), 0u) << name;
        }
    }
}

TEST_F(CreateFile, larger_files_travel_as_a_new_file_block_body) {
    // More than two blocks of 1'048'576 bytes: two full ones and a last one of 402'848.
    const std::string content = random_content(2'500'000, 2);
    auto p = write_local("copy.bin", content);

    auto created = create("big copy.bin", "31", p);

    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(server_.content(created->id), content);
    // The name sent is the one asked for, not that of the local file, which is copy.bin.
    auto check = server_.requests_to("POST", "/api/sync/check").at(0);
    EXPECT_EQ(nlohmann::json::parse(check.body)["name"], "big copy.bin");
    EXPECT_EQ(server_.count("PUT", "/api/sync/upload/" + std::string(kTask)), 1u);
    EXPECT_EQ(server_.count("POST", "/api/file/upload"), 0u);
}

TEST_F(CreateFile, content_already_on_the_server_is_not_sent_again) {
    // Large enough for the sync check, which is where the server can recognise the content; a
    // smaller file would be sent as a form without asking.
    const std::string content = random_content(300'000, 3);
    std::string existing = server_.add_file("same.bin", "31", content);
    auto created = create("same.bin", "31", write_local("same.bin", content));
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(created->id, existing);
    // The prefix covers block uploads and whole-file uploads alike.
    EXPECT_EQ(server_.count_prefix("PUT", "/api/"), 0u);
    EXPECT_EQ(server_.count("POST", "/api/file/upload"), 0u);
}

TEST_F(CreateFile, a_name_taken_by_other_content_is_never_written_over) {
    // The sync check finds the name (210): creating must not turn into an
    // upload over that other file. The form decides, and the server refuses
    // a taken name.
    const std::string theirs = random_content(1'300'000, 5);
    // Both contents have the same length, so size alone cannot tell them apart.
    std::string existing = server_.add_file("taken.bin", "31", theirs);
    auto created = create("taken.bin", "31", write_local("taken.bin", random_content(1'300'000, 4)));
    ASSERT_FALSE(created);
    // The 409 is the form's answer, read back from the error text. The name conflict met by the
    // sync check shows only in the log.
    EXPECT_EQ(status_from_error(created.error().text), 409) << created.error().text;
    EXPECT_EQ(server_.content(existing), theirs);
    EXPECT_EQ(server_.count_prefix("PUT", "/api/sync/upload/"), 0u);
    EXPECT_EQ(server_.count("POST", "/api/file/upload"), 1u);
    EXPECT_TRUE(log_.contains("A file named \"taken.bin\" already exists in folder 31"));
}

TEST_F(CreateFile, every_block_mode_failure_ends_in_the_multipart_form) {
    // The status and body are what the sync check is made to answer; the warning is what must
    // follow the fallback's log prefix.
    struct Case {
        int status;
        std::string body;
        std::string warning;
    } cases[] = {
        {200, "", "sync/check returned 200 without file metadata"},
        {206, R"({"task":{"length":10}})",
         "Resuming a new-file block upload is not supported without cached request data"},
        {403, "", "Permission denied"},
        {422, "", "Invalid file name"},
        {423, "", "File is locked by another user"},
        {507, "", "Insufficient storage quota"},
        // A name the server already has, whatever the answer names.
        {210, R"({"file":{"id":"x1"},"hashes":[]})", "A file named \"new 7.bin\" already exists in folder 31"},
    };
    // Numbers the files "new 1.bin" to "new 7.bin", because every round leaves its file in folder
    // 31 and a reused name would be refused. The last warning spells out "new 7.bin", so adding or
    // moving a case means changing that text.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // The smallest size that asks the sync check. One byte less and the scripted answer would
        // never be used.
        const std::string content = random_content(262'144, 6);
        std::string name = "new " + std::to_string(++n) + ".bin";
        server_.fail("POST", "/api/sync/check", c.status, 1, c.body);
        auto created = create(name, "31", write_local("n.bin", content));
        ASSERT_TRUE(created) << created.error().text;
        EXPECT_EQ(server_.content(created->id), content);
        EXPECT_TRUE(log_.contains("[UPLOAD] Block mode failed for new file " + name +
                                  ", falling back to multipart upload: " + c.warning));
    }
    // The requests are not cleared between rounds, so this is one form for each case.
    EXPECT_EQ(server_.count("POST", "/api/file/upload"), std::size(cases));
}

TEST_F(CreateFile, more_new_bytes_than_one_block_body_carries_go_as_a_form) {
    auto p = local("huge.bin");
    { std::ofstream(p, std::ios::binary); }
    // One byte more than 256 MiB (268'435'456), the first size refused as a block body.
    std::filesystem::resize_file(p, 268'435'457);  // sparse
    // The form is refused too, so the call ends in an error that must carry the form's status and
    // body, while the block-mode reason stays in the log.
    server_.fail("POST", "/api/file/upload", 507, 1, R"({"error":"quota"})");
    auto created = create("huge.bin", "31", p);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text,
              R"(File creation failed for "huge.bin" in folder 31 (507 Insufficient Storage): {"error":"quota"})");
    EXPECT_TRUE(
        log_.contains("falling back to multipart upload: 268435457 new bytes is too much for one block "
                      "transfer — use a full transfer"));
    // The form carries the whole file behind its part headers.
    EXPECT_GT(server_.requests_to("POST", "/api/file/upload").at(0).body_size, 268'435'457u);
}

TEST_F(CreateFile, form_answers_and_refusals) {
    auto p = write_local("s.txt", "small");
    // The record is wrapped in "file", where the form's answer is read from the top level, so its
    // id counts as missing.
    server_.fail("POST", "/api/file/upload", 200, 1, R"({"file":{"id":1,"name":"s.txt","parent_id":31}})");
    auto wrapped = create("s.txt", "31", p);
    ASSERT_FALSE(wrapped);
    // Only the start and the quoted body are pinned; the parser's own details may stand between
    // them.
    EXPECT_EQ(wrapped.error().text.rfind("Failed to parse new file info: missing field `id`", 0), 0u);
    EXPECT_NE(wrapped.error().text.find(R"( — body: {"file":)"), std::string::npos);

    // An expired token is not refreshed for the form.
    server_.expire_access_token();
    auto expired = create("s.txt", "31", p);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().text,
              R"(File creation failed for "s.txt" in folder 31 (401 Unauthorized): {"error":"Unauthorized"})");
    EXPECT_EQ(server_.refresh_count(), 0);

    server_.clear_requests();
    // The file's metadata is read first, so a missing file fails before the server hears of it.
    auto missing = create("s.txt", "31", local("missing.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Cannot read file metadata: No such file or directory");
    EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace kestro_vadu::transfer
