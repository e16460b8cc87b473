// Whole-file downloads and the choice of the block-mode download, against
// the fake file server.

#include <gtest/gtest.h>

#include "api/files/file_helpers.h"
#include "base/md5.h"
#include "support/transfer_fixture.h"
#include "transfer/download.h"

namespace kestro_vadu::transfer {
namespace {

using namespace api;
using namespace api::files;

using testing::DownloadMode;
using testing::random_content;
using testing::TransferTest;

// Gives a hash in capitals, to test that announced hashes are compared without regard to case. The
// cast to unsigned char is needed because toupper is undefined for negative values, which a plain
// char may hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Download : public TransferTest {
protected:
    // Runs download_file with the fixture's client and fake clock, so that the waits between
    // attempts are recorded and can be checked through clock_.sleeps().
    base::Result<void> download(const std::string& id, const std::filesystem::path& target,
                                std::optional<std::uint64_t> size, std::optional<std::string> md5,
                                const ProgressCallback& progress = {}) {
        // The view points into the md5 parameter, which lives until this function returns and so
        // outlasts the download. Without a hash it stays empty, which is different from a view of
        // an empty string.
        std::optional<std::string_view> m;
        if (md5) m = *md5;
        return download_file(api_, id, target, size, m, progress, clock_);
    }
};

TEST_F(Download, streams_the_file_into_place_with_progress) {
    const std::string content = random_content(3'000'000, 1);
    std::string id = server_.add_file("big.bin", "1", content);
    testing::ProgressLog progress;
    auto target = local("sub/dir/big.bin");

    auto done = download(id, target, content.size(), server_.md5_of(id), progress.callback());

    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(target), content);
    auto calls = progress.calls();
    ASSERT_GE(calls.size(), 3u);
    // The first report comes before any bytes and the last repeats the full size, so a progress
    // bar starts at zero and ends full.
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{content.size()}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    // One report per whole percent at most while streaming.
    EXPECT_LE(calls.size(), 103u);
    // Only streaming reports are compared with each other, so the opening and closing ones are
    // left out: the closing one may repeat the last percent. For 3,000,000 bytes a percent is
    // 30,000 bytes, so 29,999 still counts as 0 and 30,000 as 1.
    for (std::size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
        EXPECT_NE(calls[i].first * 100 / content.size(), calls[i - 1].first * 100 / content.size());
    }
    auto req = server_.requests_to("GET", "/api/file/" + id + "/download").at(0);
    // Only the start of the query is fixed; the value after lm_vadu_ts= is not checked.
    EXPECT_EQ(req.query.rfind("latest=true&lm_vadu_ts=", 0), 0u);
    EXPECT_FALSE(req.has_header("Range"));
    // The body is first written under a temporary name, which must be gone once the file is in
    // place.
    EXPECT_FALSE(std::filesystem::exists(download_temp_name(target)));
}

TEST_F(Download, an_unknown_length_is_reported_once_per_attempt) {
    const std::string content = random_content(200'000, 2);
    std::string id = server_.add_file("a.bin", "1", content);
    server_.set_download_mode(DownloadMode::NoLength);
    testing::ProgressLog progress;

    auto done = download(id, local("a.bin"), std::nullopt, std::nullopt, progress.callback());

    ASSERT_TRUE(done) << done.error().text;
    auto calls = progress.calls();
    // With neither a length from the server nor a size from the caller there is no percentage to
    // step through. That leaves the opening report, a single one while streaming and the closing
    // one, each with a total of 0.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(calls[1].second, 0u);
    EXPECT_EQ(calls[2], std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(Download, a_refused_download_is_tried_three_times) {
    auto done = download("4040", local("gone.txt"), 10, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text,
              "Download verification failed after 3 attempts: Download failed with status: 404 Not Found");
    EXPECT_EQ(server_.count("GET", "/api/file/4040/download"), 3u);
    // The wait doubles from 250 to 500 ms. Three attempts have only two gaps between them, so no
    // wait follows the last failure and no "attempt 3/3" retry line is logged.
    EXPECT_EQ(clock_.sleeps(),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
    EXPECT_TRUE(
        log_.contains("[API] Download verification failed for file 4040 (attempt 1/3): Download failed with "
                      "status: 404 Not Found. Retrying in 250ms"));
    EXPECT_TRUE(log_.contains("(attempt 2/3)"));
    EXPECT_FALSE(log_.contains("(attempt 3/3)"));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{});
}

TEST_F(Download, a_401_is_cured_by_one_refresh_within_the_attempt) {
    std::string id = server_.add_file("a.txt", "1", "content");
    server_.expire_access_token();
    auto done = download(id, local("a.txt"), 7, server_.md5_of(id));
    ASSERT_TRUE(done) << done.error().text;
    // The two requests are the refused one and its repeat with the new token. Both belong to the
    // first attempt, so the retry wait is not used.
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 2u);
    EXPECT_EQ(server_.refresh_count(), 1);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Download, a_401_that_no_refresh_cures_is_an_ordinary_failure) {
    std::string id = server_.add_file("a.txt", "1", "content");
    server_.expire_access_token();
    server_.refuse_refresh(true);
    auto done = download(id, local("a.txt"), 7, std::nullopt);
    ASSERT_FALSE(done);
    // When the refresh is refused, the 401 goes through the usual three attempts and its status
    // ends up in the final error.
    EXPECT_EQ(done.error().text,
              "Download verification failed after 3 attempts: Download failed with status: 401 Unauthorized");
}

TEST_F(Download, a_body_that_fails_its_checks_never_replaces_the_working_copy) {
    // The first case keeps the right length, so only the hash can catch it. In the last one the
    // server sends its 100,000 bytes correctly, but the caller expects 99,999, and that alone must
    // reject the body.
    struct Case {
        const char* what;
        DownloadMode mode;
        std::optional<std::uint64_t> announced_size;
        std::string error;
    } cases[] = {
        {"wrong bytes", DownloadMode::WrongBytes, std::nullopt, "downloaded hash mismatch"},
        {"more bytes than announced", DownloadMode::ExtraBytes, std::nullopt,
         "downloaded size mismatch (expected=100000 got="},
        {"a record that lies about the size", DownloadMode::Honest, 99'999,
         "downloaded size mismatch (expected=99999 got=100000)"},
    };
    const std::string content = random_content(100'000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = server_.add_file("w.bin", "1", content);
        server_.set_download_mode(c.mode);
        auto target = write_local("w.bin", "the user's working copy");
        auto done = download(id, target, c.announced_size.value_or(content.size()), server_.md5_of(id));
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().text.find(c.error), std::string::npos) << done.error().text;
        EXPECT_EQ(testing::read_file(target), "the user's working copy");
        // No temporary file may be left next to the working copy after the failed attempts.
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"w.bin"});
        server_.set_download_mode(DownloadMode::Honest);
    }
}

TEST_F(Download, announced_hashes_are_normalised_and_unusable_ones_skipped) {
    const std::string content = "some file content";
    std::string id = server_.add_file("a.txt", "1", content);
    std::string md5 = server_.md5_of(id);
    // Capitals and trailing white space are removed before comparing, so this hash still matches
    // the content.
    EXPECT_TRUE(download(id, local("a.txt"), content.size(), upper(md5) + " \n"));
    // 31 digits: no hash check, so even wrong bytes pass; the size still counts.
    server_.set_download_mode(DownloadMode::WrongBytes);
    EXPECT_TRUE(download(id, local("b.txt"), content.size(), md5.substr(1)));
    // This one has the right length of 32, but x is not a hexadecimal digit, so the hash is
    // skipped just like the short one.
    EXPECT_TRUE(download(id, local("c.txt"), content.size(), "x" + md5.substr(1)));
    // The content is 17 bytes and 18 are announced: skipping the hash does not skip the size
    // check.
    EXPECT_FALSE(download(id, local("d.txt"), content.size() + 1, md5.substr(1)));
}

TEST_F(Download, block_mode_is_tried_for_cached_copies_from_256_KiB) {
    struct Case {
        std::size_t local_size;
        std::optional<std::string> md5;
        bool block_mode;
    };
    const std::string content = random_content(400'000, 4);
    std::string id = server_.add_file("c.bin", "1", content);
    const std::string md5 = server_.md5_of(id);
    // The limit is 256 * 1024 = 262,144 bytes of local copy, inclusive, so 262,143 is one too few.
    // A usable hash is needed as well: capitals and a trailing space do no harm, while a 31-digit
    // hash or none at all rules block mode out.
    const Case cases[] = {
        {262'143, md5, false},           {262'144, md5, true},           {262'144, upper(md5) + " ", true},
        {262'144, md5.substr(1), false}, {262'144, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Requests pile up across the cases, so they are cleared to let each count stand for one
        // download.
        server_.clear_requests();
        auto target = write_local("c.bin", random_content(c.local_size, 5));
        auto done = download(id, target, content.size(), c.md5);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_file(target), content);
        // The content ends up the same either way; the request for the block hashes is what shows
        // that block mode was tried.
        EXPECT_EQ(server_.count("GET", "/api/hash/" + id), c.block_mode ? 1u : 0u) << c.local_size;
    }
    // Without an announced size block mode is never tried.
    server_.clear_requests();
    // At 300,000 bytes and with a valid hash this copy would qualify, so the missing size is the
    // only thing that rules block mode out.
    write_local("c.bin", random_content(300'000, 6));
    ASSERT_TRUE(download(id, local("c.bin"), std::nullopt, md5));
    EXPECT_EQ(server_.count("GET", "/api/hash/" + id), 0u);
}

TEST_F(Download, a_block_mode_failure_falls_back_to_the_whole_file) {
    const std::string content = random_content(600'000, 7);
    std::string id = server_.add_file("c.bin", "1", content);
    auto target = write_local("c.bin", random_content(500'000, 8));
    // The request itself succeeds with status 200 but lists no blocks, so the failure comes from
    // the content of the answer. The 500,000-byte local copy is large enough for block mode to be
    // tried first.
    server_.fail("GET", "/api/hash/", 200, 1, R"({"hashes":[]})");
    testing::ProgressLog progress;

    auto done = download(id, target, content.size(), server_.md5_of(id), progress.callback());

    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(target), content);
    EXPECT_TRUE(log_.contains("[DOWNLOAD] Block mode failed for " + id +
                              ", falling back to full download: Remote file has no block hashes (empty file?)"));
    // A single whole-file request shows that the fallback succeeded at its first try, without a
    // further download.
    EXPECT_EQ(server_.count("GET", "/api/file/" + id + "/download"), 1u);
    EXPECT_EQ(progress.last(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
}

TEST_F(Download, no_token_is_retried_like_any_failure) {
    ApiClient anonymous(server_.base_url());
    auto done = download_file(anonymous, "1", local("a.txt"), 1, std::nullopt, {}, clock_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "Download verification failed after 3 attempts: Not authenticated");
    // The missing token is noticed before anything is sent: all three attempts fail locally and
    // the server sees no request.
    EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace kestro_vadu::transfer
