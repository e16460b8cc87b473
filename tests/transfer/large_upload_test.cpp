// Uploads of large files: planned against the server's block hashes while
// the file's MD5 is computed, and sent whole at once when that plan shows the
// change is too large for block mode or nearly every byte new.

#include <gtest/gtest.h>

#include <fstream>

#include "blockmode/api.h"
#include "support/transfer_fixture.h"
#include "transfer/upload.h"

namespace kestro_vadu::transfer {
namespace {

using testing::random_content;
using testing::TransferTest;

constexpr const char* kTask = "4c1d7e2a-9b3f-4e8d-a6c5-2f1e0d9c8b7a";
constexpr std::size_t kMiB = 1'048'576;

class LargeUpload : public TransferTest {
protected:
    base::Result<std::string> upload(const std::string& id, const std::filesystem::path& p) {
        return upload_with_block_mode(api_, id, "big.bin", "5", p, kTask, {}, clock_);
    }
    // The API requests the server saw, as "METHOD path".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            if (r.path.rfind("/api/", 0) == 0) out.push_back(r.method + " " + r.path);
        return out;
    }
    // A server file of 40 MiB and a local copy with a few small edits.
    std::pair<std::string, std::filesystem::path> edited_copy() {
        std::string content = random_content(40 * kMiB, 61);
        std::string id = server_.add_file("big.bin", "5", content);
        for (std::size_t at : {std::size_t{100}, 17 * kMiB + 5, 39 * kMiB}) content.replace(at, 300, 300, 'e');
        return {id, write_local("big.bin", content)};
    }
};

TEST_F(LargeUpload, is_planned_while_its_md5_is_computed_and_the_plan_serves_the_sync_check) {
    auto [id, p] = edited_copy();

    auto sent = upload(id, p);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), testing::read_file(p));
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/hash/" + id, "POST /api/hash/" + id, "POST /api/sync/check",
                                                 std::string("PUT /api/sync/upload/") + kTask}));
}

TEST_F(LargeUpload, is_planned_again_when_the_sync_check_answers_other_hashes) {
    auto [id, p] = edited_copy();
    auto hashes = blockmode::block_md5_list(server_.content_path(id)).value();
    hashes.front() = std::string(32, '0');  // the server's copy changed since it was asked
    server_.fail(
        "POST", "/api/sync/check", 210, 1,
        nlohmann::json{{"file", {{"id", std::stoll(id)}, {"name", "big.bin"}, {"parent_id", 5}}}, {"hashes", hashes}}
            .dump());

    auto sent = upload(id, p);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), testing::read_file(p));
    EXPECT_EQ(server_.count("POST", "/api/hash/" + id), 2u);
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u);
}

// More than 256 MiB changed: the plan made ahead shows it at once, and the
// file goes whole without waiting for a sync check.
TEST_F(LargeUpload, a_change_too_large_for_block_mode_goes_whole_without_a_sync_check) {
    constexpr std::uint64_t kSize = 260 * kMiB;
    const auto server_copy = local("server.bin");
    {
        const std::string block = random_content(kMiB, 62);
        std::ofstream out(server_copy, std::ios::binary);
        for (std::uint64_t i = 0; i < kSize / kMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(kMiB));
    }
    std::string id = server_.add_file_from("big.bin", "5", server_copy);
    std::filesystem::remove(server_copy);
    auto p = local("big.bin");
    { std::ofstream(p, std::ios::binary); }
    std::filesystem::resize_file(p, kSize);  // sparse zeros: nothing of the server's copy

    auto sent = upload(id, p);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.size_of(id), kSize);
    EXPECT_EQ(server_.count("POST", "/api/sync/check"), 0u);
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 1u);
    EXPECT_TRUE(log_.contains("[UPLOAD] Block mode failed for big.bin, falling back to full upload: "));
    EXPECT_TRUE(log_.contains(" new bytes is too much for one block transfer — use a full transfer"));
}

// The plan made ahead also sends a smaller file whole once more than fifteen
// sixteenths of its bytes are new; at exactly that share it goes as blocks.
TEST_F(LargeUpload, a_file_nearly_all_new_goes_whole_without_a_sync_check) {
    constexpr std::size_t kSize = 40 * kMiB, kShare = kSize / 16 * 15;
    const std::string held = random_content(kSize, 63);
    struct Case {
        std::size_t new_bytes;  // from the start, whole sub-blocks: the rest is found where it was
        bool whole;
    } cases[] = {{kShare, false}, {kShare + 65'536, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_bytes);
        std::string id = server_.add_file("big.bin", "5", held);
        std::string content = held;
        content.replace(0, c.new_bytes, random_content(c.new_bytes, 64));
        auto p = write_local("big.bin", content);
        server_.clear_requests();

        auto sent = upload(id, p);

        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(server_.content(id), content);
        EXPECT_EQ(server_.count("POST", "/api/sync/check"), c.whole ? 0u : 1u);
        EXPECT_EQ(server_.count_prefix("PUT", "/api/sync/upload/"), c.whole ? 0u : 1u);
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), c.whole ? 1u : 0u);
        server_.remove_file(id);
    }
}

}  // namespace
}  // namespace kestro_vadu::transfer
