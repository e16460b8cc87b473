// The whole-file upload hashes the file while it sends it. What it reports
// as sent must be what the file held: an attempt during which the file
// changed in any way is never taken as verified.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api/files/local_digest.h"
#include "api/files/upload.h"
#include "support/transfer_fixture.h"

namespace kestro_vadu::transfer {
namespace {

using namespace api;
using namespace api::files;
using testing::random_content;
using testing::TransferTest;

class HashedUpload : public TransferTest {
protected:
    std::size_t puts(const std::string& id) const { return server_.count("PUT", "/api/file/" + id + "/upload"); }
    // A callback that runs `change` while each of the first `times` bodies
    // is on its way (once per body: a body's count starts again from low).
    ProgressCallback change_while_sending(std::function<void()> change, int times = 1) {
        return [this, change = std::move(change), times](std::uint64_t sent, std::uint64_t) {
            const bool new_body = sent < last_sent_;
            last_sent_ = sent;
            if (sent == 0 || changes_ >= times || (changes_ > 0 && !new_body)) return;
            ++changes_;
            change();
        };
    }
    std::uint64_t last_sent_ = 0;
    int changes_ = 0;
};

TEST_F(HashedUpload, an_attempt_during_which_the_file_changed_is_tried_again) {
    const std::string first = random_content(300'000, 21);
    const std::string second = random_content(300'000, 22);
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    } cases[] = {
        // The server gets a mix of both versions, whose MD5 is what was sent.
        {"saved in place",
         [&](const std::filesystem::path& p) {
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << second;
         }},
        // The server gets every byte the file held: still, the file was
        // written meanwhile and may hold something else now.
        {"touched",
         [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(3));
         }},
        // The editor's usual save: a new file renamed over the old one.
        {"replaced by a rename",
         [&](const std::filesystem::path& p) {
             testing::write_file(p.parent_path() / "saved.tmp", second);
             std::filesystem::rename(p.parent_path() / "saved.tmp", p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        changes_ = 0;
        last_sent_ = 0;
        std::string id = server_.add_file("doc.bin", "3", "server copy");
        auto p = write_local("doc.bin", first);

        auto sent = upload_file(api_, id, p, change_while_sending([&] { c.change(p); }), clock_);

        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(server_.content(id), testing::read_file(p));
        EXPECT_EQ(puts(id), 2u);
        EXPECT_TRUE(log_.contains("[API] Upload verification failed for file " + id +
                                  " (attempt 1/3): the local file changed while it was being sent. Retrying in 400ms"));
        EXPECT_TRUE(log_.contains("[API] " + id + " was saved again while it was being sent"));
    }
}

TEST_F(HashedUpload, a_file_that_changes_at_every_attempt_is_never_reported_sent) {
    std::string id = server_.add_file("doc.bin", "3", "server copy");
    auto p = write_local("doc.bin", random_content(300'000, 23));
    int n = 0;
    auto touch = [&] {
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(++n));
    };

    auto sent = upload_file(api_, id, p, change_while_sending(touch, 3), clock_);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "the local file changed while it was being sent");
    EXPECT_TRUE(sent.error().retryable);
    EXPECT_EQ(puts(id), 3u);
    EXPECT_TRUE(
        log_.contains("[API] Upload verification failed after 3 attempts: the local file changed while it "
                      "was being sent"));
}

// A digest begun earlier (by a block attempt) stands for the file only while
// the file keeps its stamp: one made before the file changed is not used.
TEST_F(HashedUpload, a_digest_begun_before_the_file_changed_is_not_used) {
    std::string id = server_.add_file("doc.bin", "3", "server copy");
    auto p = write_local("doc.bin", random_content(300'000, 24));
    auto stale = PendingMd5::start(p).value();
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << random_content(300'000, 25);

    auto sent = upload_file(api_, id, p, {}, clock_, stale);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), testing::read_file(p));
    EXPECT_EQ(puts(id), 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace kestro_vadu::transfer
