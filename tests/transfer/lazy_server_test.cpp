// The file server as the transfer benchmark runs it: block uploads are
// answered at once and applied when the file is next read, and a body it
// cannot apply shows in the record the benchmark checks.

#include <gtest/gtest.h>

#include "api/files/metadata.h"
#include "base/md5.h"
#include "blockmode/api.h"
#include "support/transfer_fixture.h"
#include "transfer/upload.h"

namespace kestro_vadu::transfer {
namespace {

using testing::random_content;
using testing::TransferTest;

constexpr const char* kTask = "7e6d5c4b-3a29-4181-9f0e-1d2c3b4a5968";

class LazyServer : public TransferTest {
protected:
    LazyServer() { server_.set_lazy_hashing(true); }
};

TEST_F(LazyServer, applies_a_block_upload_when_the_file_is_next_read) {
    std::string content = random_content(700'000, 71);
    std::string id = server_.add_file("big.bin", "5", content);
    content.replace(300'000, 5000, random_content(5000, 72));
    auto p = write_local("big.bin", content);

    auto sent = upload_with_block_mode(api_, id, "big.bin", "5", p, kTask, {}, clock_);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u);
    auto record = api::files::get_file_info(api_, id, clock_);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(record->hash, base::md5_file_hex(p).value());
    EXPECT_EQ(server_.content(id), content);
}

TEST_F(LazyServer, a_body_it_cannot_apply_leaves_the_content_and_says_why) {
    const std::string content = random_content(300'000, 73);
    std::string id = server_.add_file("big.bin", "5", content);
    // A whole new content whose announced MD5 is not its own.
    blockmode::BlockPlan plan = {blockmode::AddBlock{0, 300'000}};
    auto p = write_local("big.bin", random_content(300'000, 74));
    auto body = blockmode::encode_block_upload(static_cast<std::uint32_t>(std::stoul(id)), blockmode::Md5Bytes{},
                                               300'000, plan, p);
    ASSERT_TRUE(body);
    ASSERT_TRUE(blockmode::upload_blocks(api_, kTask, std::move(*body)));

    auto record = api::files::get_file_info(api_, id, clock_);
    ASSERT_TRUE(record) << record.error().text;
    ASSERT_TRUE(record->hash.has_value());
    EXPECT_EQ(record->hash->rfind("not applied: MD5 of the rebuilt content does not match the body", 0), 0u)
        << *record->hash;
    EXPECT_EQ(server_.content(id), content);
}

}  // namespace
}  // namespace kestro_vadu::transfer
