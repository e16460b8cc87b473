// What a download leaves on disk: a working copy only its user can read,
// whatever the name's length, and never more of a server's answer than the
// file it announced.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "api/files/file_helpers.h"
#include "support/transfer_fixture.h"
#include "transfer/download.h"

namespace kestro_vadu::transfer {
namespace {

using testing::random_content;
using testing::TransferTest;

class WorkingCopy : public TransferTest {
protected:
    base::Result<void> download(const std::string& id, const std::filesystem::path& target,
                                std::optional<std::uint64_t> size, const std::string& md5) {
        return download_file(api_, id, target, size, std::string_view(md5), {}, clock_);
    }
    static std::filesystem::perms mode_of(const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions();
    }
};

TEST_F(WorkingCopy, stays_private_whichever_way_it_was_downloaded) {
    // Under the usual umask new files are 0644: the working copy must not
    // take that from the rebuilt file.
    const mode_t old_mask = ::umask(022);
    const struct {
        const char* what;
        std::size_t cached;  // size of the cached copy; 0 for none
        bool block_mode;
    } cases[] = {
        {"whole file, no cached copy", 0, false},
        {"block mode over a cached copy", 700'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear_requests();
        const std::string content = random_content(900'000, 11);
        std::string id = server_.add_file("doc.bin", "1", content);
        auto target = local(std::string("doc-") + std::to_string(c.cached) + ".bin");
        if (c.cached > 0) {
            write_local(target.filename(), content.substr(0, c.cached));
            std::filesystem::permissions(target, std::filesystem::perms(0600));
        }
        auto done = download(id, target, content.size(), server_.md5_of(id));
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_file(target), content);
        EXPECT_EQ(server_.count("GET", "/api/hash/" + id), c.block_mode ? 1u : 0u);
        EXPECT_EQ(mode_of(target), std::filesystem::perms(0600));
    }
    ::umask(old_mask);
}

TEST_F(WorkingCopy, names_up_to_the_file_system_limit_can_be_downloaded) {
    const std::string content = random_content(400'000, 12);
    std::string id = server_.add_file("long.bin", "1", content);
    for (std::size_t length : {238u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bin";
        // Once with nothing cached (whole file), once over a cached copy
        // (block mode and its work files).
        for (bool cached : {false, true}) {
            if (cached) write_local(name, random_content(300'000, 13));
            auto done = download(id, local(name), content.size(), server_.md5_of(id));
            ASSERT_TRUE(done) << done.error().text;
            EXPECT_EQ(testing::read_file(local(name)), content);
        }
        EXPECT_EQ(folder_entries(), std::vector<std::string>{name});
        std::filesystem::remove(local(name));
    }
}

TEST_F(WorkingCopy, a_server_sending_more_than_announced_fills_no_more_than_one_piece) {
    // The file record says 1000 bytes; the server sends 3 MB.
    const std::string content = random_content(3'000'000, 14);
    std::string id = server_.add_file("flood.bin", "1", content);
    auto done = download(id, local("flood.bin"), 1000, server_.md5_of(id));
    ASSERT_FALSE(done);
    std::smatch m;
    const std::string text = done.error().text;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(downloaded size mismatch \(expected=1000 got=(\d+)\))")))
        << text;
    // Stopped within one receive piece (512 KiB) past what was announced.
    EXPECT_LE(std::stoull(m[1].str()), 1000u + 512u * 1024u);
    EXPECT_FALSE(std::filesystem::exists(local("flood.bin")));
    EXPECT_FALSE(std::filesystem::exists(api::files::download_temp_name(local("flood.bin"))));
}

}  // namespace
}  // namespace kestro_vadu::transfer
