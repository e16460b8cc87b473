// Download, edit, upload and download again through the fake file server, as
// an editing session does, for the sizes where block mode starts, stops
// aligning and spans several blocks.

#include <gtest/gtest.h>

#include "api/files/file_helpers.h"
#include "api/files/upload.h"
#include "base/md5.h"
#include "support/transfer_fixture.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace kestro_vadu::transfer {
namespace {

using namespace api;
using namespace api::files;

using testing::random_content;
using testing::RangeMode;
using testing::TransferTest;

constexpr const char* kTask = "3c0e6f1a-2b4d-4c8e-9f7a-5b6c7d8e9f0a";

class RoundTrip : public TransferTest, public ::testing::WithParamInterface<std::size_t> {
protected:
    base::Result<void> fetch(const std::string& id, const std::filesystem::path& p) {
        return download_file(api_, id, p, server_.size_of(id), server_.md5_of(id), {}, clock_);
    }
    std::size_t ranged_downloads(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests_to("GET", "/api/file/" + id + "/download"))
            if (r.has_header("Range")) ++n;
        return n;
    }
};

// An edit as editors make them: bytes inserted in the middle (everything
// after moves), a few bytes overwritten near the end, a tail appended.
std::string edit(std::string s, std::uint32_t seed) {
    s.insert(s.size() / 2, random_content(100, seed));
    if (s.size() > 200) s.replace(s.size() - 150, 50, random_content(50, seed + 1));
    s += random_content(333, seed + 2);
    return s;
}

TEST_P(RoundTrip, edits_travel_both_ways_and_block_mode_moves_only_the_changes) {
    const std::size_t size = GetParam();
    const bool block_mode = size >= 262'144;
    const std::string v1 = random_content(size, 1);
    std::string id = server_.add_file("work.bin", "9", v1);
    auto p = local("cache/work.bin");

    // First open: nothing cached, the whole file comes down.
    ASSERT_TRUE(fetch(id, p));
    EXPECT_EQ(testing::read_file(p), v1);

    // The user edits and saves: the agent sends it back.
    const std::string v2 = edit(v1, 10);
    testing::write_file(p, v2);
    server_.clear_requests();
    auto sent = upload_with_block_mode(api_, id, "work.bin", "9", p, kTask, {}, clock_);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), v2);
    if (block_mode) {
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u);
        std::uint64_t body = server_.requests_to("PUT", "/api/sync/upload/" + std::string(kTask)).at(0).body_size;
        // Insert, overwrite and tail each cost at most a few 64 KiB sub-blocks.
        EXPECT_LT(body, 6 * 65'536u + 1000u) << body;
    }

    // Someone else edits on the server; the next open refreshes the cache.
    const std::string v3 = edit(v2, 20);
    server_.set_content(id, v3);
    server_.clear_requests();
    ASSERT_TRUE(fetch(id, p));
    EXPECT_EQ(testing::read_file(p), v3);
    EXPECT_EQ(ranged_downloads(id), block_mode ? 1u : 0u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"cache"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local("cache")), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(std::size_t{10'000}, std::size_t{262'144}, std::size_t{1'234'567},
                                           std::size_t{8 * 1'048'576 + 123}),
                         [](const auto& param_info) { return "bytes_" + std::to_string(param_info.param); });

class RangeAnswers : public TransferTest {};

// However the server answers the Range request, the cached copy ends up
// equal to the server's file, and is never left half-written.
TEST_F(RangeAnswers, every_answer_ends_in_the_servers_content) {
    struct Case {
        RangeMode mode;
        bool block_mode_succeeds;
    } cases[] = {
        {RangeMode::Honour, true},       {RangeMode::LfOnly, true},        {RangeMode::QuotedBoundary, true},
        {RangeMode::IgnoreRange, false}, {RangeMode::DropLastPart, false}, {RangeMode::WrongBytes, false},
        {RangeMode::Truncate, false},    {RangeMode::NoBoundary, false},
    };
    const std::string base = random_content(5 * 1'048'576, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Three separate regions differ: three ranges, so a multipart answer.
        std::string server_side = base;
        for (std::size_t at : {100'000u, 2'200'000u, 4'500'000u})
            server_side.replace(at, 70'000, random_content(70'000, static_cast<std::uint32_t>(at)));
        std::string id = server_.add_file("r.bin", "9", server_side);
        auto p = write_local("r.bin", base);
        server_.set_range_mode(c.mode);
        server_.clear_requests();

        ASSERT_TRUE(download_file(api_, id, p, server_side.size(), server_.md5_of(id), {}, clock_));

        EXPECT_EQ(testing::read_file(p), server_side);
        EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), c.block_mode_succeeds ? 1u : 2u);
        EXPECT_EQ(log_.contains("[DOWNLOAD] Block mode failed for " + id), !c.block_mode_succeeds);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"r.bin"});
        server_.remove_file(id);
    }
}

TEST_F(RangeAnswers, a_single_range_may_come_back_as_200_with_just_its_bytes) {
    const std::string base = random_content(3 * 1'048'576, 4);
    std::string server_side = base;
    server_side.replace(1'500'000, 1000, random_content(1000, 5));
    std::string id = server_.add_file("s.bin", "9", server_side);
    auto p = write_local("s.bin", base);
    server_.set_range_mode(RangeMode::SingleAs200);

    ASSERT_TRUE(download_file(api_, id, p, server_side.size(), server_.md5_of(id), {}, clock_));

    EXPECT_EQ(testing::read_file(p), server_side);
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 1u);
}

TEST_F(RangeAnswers, a_range_ignored_with_the_whole_file_is_not_read_into_memory) {
    const std::string base = random_content(3 * 1'048'576, 6);
    std::string server_side = base;
    server_side.replace(10, 1000, random_content(1000, 7));
    std::string id = server_.add_file("s.bin", "9", server_side);
    auto p = write_local("s.bin", base);
    server_.set_range_mode(RangeMode::IgnoreRange);

    ASSERT_TRUE(download_file(api_, id, p, server_side.size(), server_.md5_of(id), {}, clock_));

    EXPECT_EQ(testing::read_file(p), server_side);
    EXPECT_TRUE(log_.contains("the server ignored the Range and sent more than the 65536 bytes asked for"));
}

}  // namespace
}  // namespace kestro_vadu::transfer
