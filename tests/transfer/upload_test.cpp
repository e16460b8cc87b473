// Whole-file uploads and the upload road through block mode, against the
// fake file server.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/upload.h"
#include "base/md5.h"
#include "blockmode/api.h"
#include "blockmode/signatures.h"
#include "support/fake_file_times.h"
#include "support/mapped_file.h"
#include "support/transfer_fixture.h"
#include "transfer/upload.h"

namespace kestro_vadu::transfer {
namespace {

using namespace api;
using namespace api::files;

using testing::random_content;
using testing::TransferTest;
using testing::UploadAnswer;

// Exercises the whole-file upload and the upload through block mode, judging each by the content
// the server ends up with, the requests it recorded and the log. The first sends everything in one
// PUT, checks the answer and tries up to three times; the second picks a road by size and falls
// back to the first when block mode fails. A typical test puts a file on the server, writes a
// changed local copy, scripts answers or hooks, calls, and then counts. Scripting has to come
// before the call, and requests are cleared where earlier ones would blur a count. Tests about
// remembered reads also call known_md5 beforehand, so that there is an earlier read to build on.
constexpr const char* kTask = "0b6a3f9e-8f1c-4d2a-9c5e-1a2b3c4d5e6f";

// A clock whose pauses run a hook, to change the world between attempts.
class HookClock final : public base::Clock {
public:
    // May stay empty, in which case a pause does nothing.
    std::function<void()> on_sleep;
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    // Returns without waiting, so retries run at full speed while both clocks still tell real
    // time. The hook can run from this const method because calling a std::function is itself
    // const.
    void sleep_for(std::chrono::milliseconds) const override {
        if (on_sleep) on_sleep();
    }
};

// Gives the tests both entry points with the api, task id and clock filled in. The pauses asked of
// clock_ can be read back afterwards, which is how tests tell a retry from a repeated request
// without a pause.
class Upload : public TransferTest {
protected:
    base::Result<std::string> whole(const std::string& id, const std::filesystem::path& p,
                                    const ProgressCallback& progress = {}) {
        return upload_file(api_, id, p, progress, clock_);
    }
    // Name and folder matter as much as the id: the sync check sends them, and a file whose id no
    // longer answers is looked up by them.
    base::Result<std::string> upload(const std::string& id, const std::string& name, const std::string& folder,
                                     const std::filesystem::path& p, const ProgressCallback& progress = {}) {
        return upload_with_block_mode(api_, id, name, folder, p, kTask, progress, clock_);
    }
};

TEST_F(Upload, a_small_file_goes_whole_with_progress_from_first_to_last_byte) {
    std::string id = server_.add_file("a.bin", "3", "old");
    // One byte below the 262'144 where block mode starts, so no sync check may be seen.
    const std::string content = random_content(262'143, 1);
    auto p = write_local("a.bin", content);
    // Shows up in parentheses in the User-Agent checked below.
    api_.set_app_name("Text Editor");
    testing::ProgressLog progress;

    auto sent = upload(id, "a.bin", "3", p, progress.callback());

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, id);
    EXPECT_EQ(server_.content(id), content);
    EXPECT_EQ(server_.count("POST", "/api/sync/check"), 0u);
    auto put = server_.requests_to("PUT", "/api/file/" + id + "/upload").at(0);
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("Content-Length"), "262143");
    EXPECT_EQ(put.header("User-Agent").rfind("Kestro Vadu/1.0.0 (Text Editor) (Linux", 0), 0u);
    EXPECT_EQ(progress.first(), std::make_pair(std::uint64_t{0}, std::uint64_t{262'143}));
    EXPECT_EQ(progress.last(), std::make_pair(std::uint64_t{262'143}, std::uint64_t{262'143}));
    // An upper bound, not an exact count: the first and last reports are pinned, those between are
    // left free.
    EXPECT_LE(progress.calls().size(), 103u);
}

TEST_F(Upload, an_empty_file_is_sent_with_a_zero_length) {
    std::string id = server_.add_file("e.txt", "3", "was not empty");
    auto p = write_local("e.txt", "");
    auto sent = whole(id, p);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), "");
    // An empty body must still announce its length, which the stored content alone would not show.
    EXPECT_EQ(server_.requests_to("PUT", "/api/file/" + id + "/upload").at(0).header("Content-Length"), "0");
}

TEST_F(Upload, temporary_refusals_are_retried_with_growing_pauses) {
    std::string id = server_.add_file("a.txt", "3", "old");
    auto p = write_local("a.txt", "new content");
    // Two refusals use up the first two of three attempts, and the third reaches the file.
    server_.fail("PUT", "/api/file/" + id + "/upload", 503, 2, R"({"error":"busy"})");

    auto sent = whole(id, p);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), "new content");
    // The pause doubles from 400 to 800 ms. Three attempts have two pauses between them, and none
    // follows the last.
    EXPECT_EQ(clock_.sleeps(),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400), std::chrono::milliseconds(800)}));
    EXPECT_TRUE(log_.contains("[API] Upload verification failed for file " + id +
                              " (attempt 1/3): busy (503 Service Unavailable). Retrying in 400ms"));
    EXPECT_TRUE(log_.contains("(attempt 2/3)"));
}

TEST_F(Upload, client_errors_are_final_except_408_and_429) {
    // The request count is 1 for a final refusal and 3 where the attempts are used up; the
    // retryable flag is expected to follow the same split.
    struct Case {
        int status;
        std::size_t requests;
        std::string text;
    } cases[] = {
        {404, 1, "File not found (404 Not Found)"},
        {403, 1, "nope (403 Forbidden)"},
        {409, 1, "nope (409 Conflict)"},
        {413, 1, "nope (413 Payload Too Large)"},
        {408, 3, "nope (408 Request Timeout)"},
        {429, 3, "nope (429 Too Many Requests)"},
        {500, 3, "nope (500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        std::string id = server_.add_file("a.txt", "3", "old");
        auto p = write_local("a.txt", "new");
        server_.clear_requests();
        // The 404 comes from a file that is really gone, hence its different text. The other
        // statuses are scripted three times, enough for every attempt, so a retried one cannot end
        // in success.
        if (c.status == 404)
            server_.remove_file(id);
        else
            server_.fail("PUT", "/api/file/" + id + "/upload", c.status, 3, R"({"error":"nope"})");
        auto sent = whole(id, p);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text, c.text);
        // The status is recovered from the end of the composed text, so the wording "(409
        // Conflict)" is part of what callers rely on.
        EXPECT_EQ(status_from_error(sent.error().text), c.status);
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), c.requests) << c.status;
        EXPECT_EQ(sent.error().retryable, c.requests == 3) << c.status;
    }
    EXPECT_TRUE(log_.contains("[API] Upload rejected for file"));
    EXPECT_TRUE(log_.contains("[API] Upload verification failed after 3 attempts: nope (500 Internal Server Error)"));
}

TEST_F(Upload, a_401_is_refreshed_once_and_otherwise_final) {
    std::string id = server_.add_file("a.txt", "3", "old");
    auto p = write_local("a.txt", "new");
    // The first PUT meets the 401, the token is refreshed and a second PUT succeeds. No pause is
    // recorded, so this repeat is not one of the spaced retries.
    server_.expire_access_token();
    auto sent = whole(id, p);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 2u);
    EXPECT_TRUE(clock_.sleeps().empty());

    server_.expire_access_token();
    server_.refuse_refresh(true);
    auto refused = whole(id, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Unauthorized (401 Unauthorized)");
    // The count runs on from the two requests above: a refused refresh adds a single PUT and no
    // repeat.
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 3u);
}

TEST_F(Upload, answers_are_checked_and_a_remote_check_can_confirm) {
    std::string id = server_.add_file("a.txt", "3", "old");
    auto p = write_local("a.txt", "the new content");

    // The answer cannot be read, so success has to come from asking the server for the file's
    // record.
    server_.set_upload_answer(UploadAnswer::NotJson);
    auto confirmed = whole(id, p);
    ASSERT_TRUE(confirmed) << confirmed.error().text;
    EXPECT_EQ(*confirmed, id);

    // A blank id in the answer is replaced by the id that was uploaded to.
    server_.set_upload_answer(UploadAnswer::BlankId);
    EXPECT_EQ(whole(id, p).value(), id);

    // The local content has 15 bytes and the answer claims 16. The record is made unreadable as
    // well, three times for the three attempts, so nothing can confirm the upload.
    server_.set_upload_answer(UploadAnswer::WrongSize);
    server_.fail("GET", "/api/file/" + id, 500, 3, R"({"error":"db"})");
    auto failed = whole(id, p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "size mismatch (local=15 remote=16); remote check failed: Get file info failed (500 Internal Server "
              "Error): db");
    // Both pauses belong to the call just made; the two calls before it were settled at their
    // first attempt.
    EXPECT_EQ(clock_.sleeps().size(), 2u);

    // A server that reports another hash than what the file has, in the
    // answer and on asking: three attempts, then the composed text.
    server_.set_upload_answer(UploadAnswer::WrongHash);
    // Only a hash is announced and the size is left alone, so the remote check fails on the hash
    // and not on the length.
    server_.announce(id, std::nullopt, std::string(32, 'a'));
    auto lying = whole(id, p);
    ASSERT_FALSE(lying);
    EXPECT_EQ(lying.error().text, "hash mismatch after upload; remote check: hash mismatch after upload");
}

TEST_F(Upload, a_file_saved_again_while_it_was_sent_is_never_taken_for_the_mixed_bytes) {
    std::string id = server_.add_file("doc.bin", "3", "old");
    const std::string first = random_content(200'000, 2);
    const std::string second = random_content(200'000, 3);
    auto p = write_local("doc.bin", first);
    // Limits the rewrite to one, so the second attempt sends a file that has come to rest.
    bool rewritten = false;
    // The editor saves a new version of the same length while the first
    // pieces are on their way: the server receives a mix of both.
    ProgressCallback save_midway = [&](std::uint64_t sent, std::uint64_t) {
        // The first report comes before any byte has left. Rewriting then would send the new
        // version whole, with nothing mixed.
        if (rewritten || sent == 0) return;
        rewritten = true;
        // Opening for both reading and writing keeps the old content in place and the length at
        // 200'000 throughout. Truncating first would turn this into the changed-length case tested
        // next.
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.write(second.data(), static_cast<std::streamsize>(second.size()));
    };

    auto sent = whole(id, p, save_midway);

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(server_.content(id), second);
    // The first request carried the mix and the second the settled version.
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 2u);
    EXPECT_TRUE(log_.contains("[API] " + id +
                              " was saved again while it was being sent — the server already holds the newer content"));
}

TEST_F(Upload, a_file_whose_length_changes_while_it_is_read_is_not_sent) {
    // Each change is made to the file in mid-upload, and the detail is the part of the error that
    // tells which way the length went.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        const char* detail;
    } cases[] = {
        {"shorter", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 70'000); },
         "it ended after 70000 of the 200000 bytes announced"},
        {"longer",
         [](const std::filesystem::path& p) {
             // Appending leaves the 200'000 announced bytes as they were, so the growth shows only
             // if the sender looks past the announced end.
             std::ofstream f(p, std::ios::binary | std::ios::app);
             f << "appended";
         },
         "it grew beyond the 200000 bytes announced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = server_.add_file("doc.bin", "3", "server copy");
        auto p = write_local("doc.bin", random_content(200'000, 4));
        bool changed = false;
        // The file changes after the first piece has been reported. For the shorter case that has
        // to happen before 70'000 bytes are read, or the error would name a later end.
        ProgressCallback change_once = [&](std::uint64_t sent, std::uint64_t) {
            if (changed || sent == 0) return;
            changed = true;
            c.change(p);
        };
        auto sent = whole(id, p, change_once);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text.rfind("Upload failed: ", 0), 0u) << sent.error().text;
        EXPECT_NE(sent.error().text.find("the local file changed while it was being sent"), std::string::npos);
        EXPECT_NE(sent.error().text.find(c.detail), std::string::npos) << sent.error().text;
        // The call gives up without sending the new length itself, but marks the error as worth
        // another try, and the server keeps its copy.
        EXPECT_TRUE(sent.error().retryable);
        EXPECT_EQ(server_.content(id), "server copy");
    }
}

TEST_F(Upload, a_transport_failure_ends_the_call_at_once) {
    std::string id = server_.add_file("a.txt", "3", "old");
    auto p = write_local("a.txt", "new");
    // A single 503 brings about the pause in which the hook stops the server, so the second
    // attempt finds nobody listening.
    server_.fail("PUT", "/api/file/" + id + "/upload", 503, 1);
    HookClock hook;
    hook.on_sleep = [&] { server_.stop(); };
    auto sent = upload_file(api_, id, p, {}, hook);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text.rfind("Upload failed: error sending request", 0), 0u) << sent.error().text;
    EXPECT_TRUE(sent.error().retryable);

    // Reported as a local error even with the server stopped, because the file's metadata is read
    // before any connection is tried.
    auto missing = upload_file(api_, id, local("nothing.txt"), {}, clock_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Failed to read local file metadata: No such file or directory");
}

TEST_F(Upload, a_file_moved_on_the_server_is_followed_by_name) {
    std::string old_id = server_.add_file("notes.txt", "8", "v1");
    std::string new_id = server_.move_file(old_id);
    auto p = write_local("notes.txt", "v2 from the agent");

    // The PUT to the old id gets a 404, the name is looked up in folder 8, and the content goes to
    // the id found there.
    auto sent = upload(old_id, "notes.txt", "8", p);

    ASSERT_TRUE(sent) << sent.error().text;
    // The returned id can differ from the one passed in, so callers have to carry on with the
    // returned one.
    EXPECT_EQ(*sent, new_id);
    EXPECT_EQ(server_.content(new_id), "v2 from the agent");
    EXPECT_TRUE(log_.contains("[UPLOAD] " + old_id + " no longer answers — sending \"notes.txt\" to " + new_id +
                              ", its id now"));
}

TEST_F(Upload, a_404_whose_status_cannot_be_read_back_is_not_followed) {
    std::string old_id = server_.add_file("notes.txt", "8", "v1");
    server_.move_file(old_id);
    // The server's message brings parentheses of its own ahead of the status, which keeps the 404
    // from being read back, and so no lookup by name follows.
    server_.fail("PUT", "/api/file/" + old_id + "/upload", 404, 1, R"x({"error":"gone (moved)"})x");
    auto sent = upload(old_id, "notes.txt", "8", write_local("notes.txt", "v2"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "gone (moved) (404 Not Found)");
    EXPECT_EQ(server_.count("GET", "/api/path"), 0u);
}

// Adds what block-mode tests need: a local copy that differs from the server's file in a known
// range, and the number of bytes that block uploads cost.
class BlockUpload : public Upload {
protected:
    // A server file and a local copy of it with `changed` bytes rewritten at
    // `at`.
    std::pair<std::string, std::filesystem::path> edited_copy(std::size_t size, std::size_t at, std::size_t changed) {
        std::string content = random_content(size, 10);
        std::string id = server_.add_file("big.bin", "5", content);
        std::string edited = content;
        std::string fresh = random_content(changed, 11);
        // Replaces as many bytes as it removes, so the length stays the same as long as the range
        // lies inside the file. A range running past the end would make the copy longer.
        edited.replace(at, changed, fresh);
        return {id, write_local("big.bin", edited)};
    }
    // Adds up block upload bodies since the requests were last cleared, whatever the task and
    // whether or not the server accepted them.
    std::uint64_t block_bytes_sent() const {
        std::uint64_t n = 0;
        for (const auto& r : server_.requests())
            if (r.method == "PUT" && r.path.rfind("/api/sync/upload/", 0) == 0) n += r.body_size;
        return n;
    }
};

TEST_F(BlockUpload, files_from_256_KiB_send_only_what_changed) {
    // Byte 1'500'000 lies 451'424 bytes into block 1, so the changed kilobyte falls wholly in that
    // block's sub-block 6, which spans 393'216 to 458'751.
    auto [id, p] = edited_copy(3'500'000, 1'500'000, 1000);
    testing::ProgressLog progress;

    auto sent = upload(id, "big.bin", "5", p, progress.callback());

    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, id);
    EXPECT_EQ(server_.content(id), testing::read_file(p));
    auto check = server_.requests_to("POST", "/api/sync/check").at(0);
    // Compared as text, which works because the JSON library writes object keys in sorted order.
    // The size travels as a string, not a number.
    EXPECT_EQ(check.body, nlohmann::json({{"md5", *base::md5_file_hex(p)},
                                          {"name", "big.bin"},
                                          {"parentFolder", "5"},
                                          {"size", "3500000"},
                                          {"task", kTask}})
                              .dump());
    EXPECT_EQ(server_.count("PUT", "/api/sync/upload/" + std::string(kTask)), 1u);
    EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u);
    // The changed kilobyte costs at most the two sub-blocks it touches.
    EXPECT_LT(block_bytes_sent(), 2 * 65'536 + 1000u);
    EXPECT_EQ(progress.first().first, 0u);
    // The total is compared with itself and not with the file's length, since block mode sends
    // less than the file.
    EXPECT_EQ(progress.last().first, progress.last().second);
}

TEST_F(BlockUpload, sub_blocks_unchanged_since_the_last_read_are_the_servers_only_while_its_block_is_as_read) {
    // Each change lies past the first 32 bytes of its sub-block, where the
    // weak signature cannot see it.
    constexpr std::size_t kMiB = 1'048'576, kSub = 65'536;
    // Each read comes well after the writes before it, as a save's does.
    testing::FileTimesOverride times;
    times->run_ahead_by(std::chrono::seconds(10));
    struct Case {
        const char* what;
        bool server_changed;  // the server's block 1 changed since the read
    } cases[] = {{"as read", false}, {"changed on the server since", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own in each case, so that no read of another is remembered.
        const std::string name = c.server_changed ? "b.bin" : "a.bin";
        const std::string content = random_content(3 * kMiB + 100, c.server_changed ? 13 : 12);
        const std::string id = server_.add_file(name, "5", content);
        const auto p = write_local(name, content);
        // The two versions are stamped 30 and 20 seconds back, so the second save cannot pass for
        // the first and both lie well before the reads.
        std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));
        ASSERT_TRUE(known_md5(p));  // the save's check reads it
        if (c.server_changed) {
            std::string theirs = content;
            // Sub-block 2 of block 1, while the local edit below is in sub-block 7. Ours still has
            // the old sub-block 2, so treating it as already on the server would leave their byte
            // in the result.
            theirs[kMiB + 2 * kSub + 1000] ^= 1;
            server_.set_content(id, theirs);
        }
        std::string ours = content;
        // Flipping a bit always gives a different byte, where writing a fixed value might happen
        // to match the random one.
        ours[kMiB + 7 * kSub + 1000] ^= 1;
        testing::write_file(p, ours);
        std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(20));
        // This second read is compared with the first and finds which sub-blocks stayed the same.
        ASSERT_TRUE(known_md5(p));
        server_.clear_requests();

        auto sent = upload(id, name, "5", p);

        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_TRUE(server_.content(id) == ours) << "the server holds the saved bytes";
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u) << "the block delta was right";
        // With the server as read, sub-block 7 alone may go, under 66'536 bytes. With block 1
        // changed there, sub-block 2 has to go too, under 132'072.
        EXPECT_LT(block_bytes_sent(), (c.server_changed ? 2 : 1) * kSub + 1000u);
    }
}

// The server's block list read after a block upload gives the MD5s the
// save's read left to be learnt, as long as it is the list of what was
// sent: a colleague's version may land in between, and even go again.
TEST_F(BlockUpload, the_block_list_read_after_an_upload_is_learnt_only_while_the_server_holds_the_version_sent) {
    constexpr std::size_t kMiB = 1'048'576;
    testing::FileTimesOverride times;
    times->run_ahead_by(std::chrono::seconds(10));
    struct Case {
        const char* what;
        bool colleague;   // a colleague's version lands right after the upload
        bool ours_again;  // and the content sent comes back after the list was read
        bool learnt;
    } cases[] = {
        {"the version sent", false, false, true},
        {"a colleague's version", true, false, false},
        {"a colleague's version, then the content sent again", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The index is the distance from the start of the array, which holds because c is a
        // reference; a copy would have an unrelated address. It gives each round its own file.
        const std::string name = "learn" + std::to_string(&c - cases) + ".bin";
        const std::string content = random_content(3 * kMiB + 100, 30);
        const std::string id = server_.add_file(name, "5", content);
        const auto p = write_local(name, content);
        ASSERT_TRUE(known_md5(p));
        std::string ours = content;
        ours[kMiB + 1000] ^= 1;
        testing::write_file(p, ours);
        ASSERT_TRUE(known_md5(p));  // the save's check: block 1 left to be learnt
        ASSERT_EQ(remembered_content(p)->block_md5s[1], "");
        // Theirs differs from ours only in that block, where nothing known
        // tells them apart.
        std::string theirs = ours;
        theirs[kMiB + 5000] ^= 1;
        // The hook runs before the upload's answer goes out, so the block list read after that
        // answer is already the colleague's.
        if (c.colleague)
            server_.before_answer("PUT", "/api/sync/upload/", [&] { server_.modify_by_other_user(id, theirs); });
        // By now the list describes their version, while anything asked later shows ours again.
        // Accepting it would record the MD5 of their block 1 for our file.
        if (c.ours_again)
            server_.before_answer("GET", "/api/hash/" + id, [&] { server_.modify_by_other_user(id, ours); });

        ASSERT_TRUE(upload(id, name, "5", p));
        // Block 1 is the second block, bytes 1'048'576 to 2'097'151, and holds both our edit and
        // theirs.
        const std::string block = ours.substr(kMiB, kMiB);
        const std::string ours_md5 = base::md5_hex({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
        EXPECT_EQ(remembered_content(p)->block_md5s[1], c.learnt ? ours_md5 : "");
        // The hooks refer to this round's strings by reference, so they must not outlive the
        // round.
        server_.clear_faults();
    }
}

// The server may already hold what an earlier read of the file found while
// the file holds more: a write through a shared mapping shows in no stamp.
TEST_F(BlockUpload, a_server_holding_what_an_earlier_read_found_gets_what_the_file_holds_now) {
    testing::FileTimesOverride times;
    times->run_ahead_by(std::chrono::seconds(10));
    struct Case {
        std::size_t size;
        std::size_t whole_uploads;
    } cases[] = {
        {200'000, 2},  // sent whole: the first upload's MD5 is what the read before found
        {300'000, 1},  // block mode finds the server up to date, reads the file, and it goes whole
    };
    for (const auto& [size, whole_uploads] : cases) {
        SCOPED_TRACE(size);
        const std::string name = "mapped" + std::to_string(size) + ".bin";
        const std::string content = random_content(size, 31);
        const std::string id = server_.add_file(name, "5", content);
        const auto p = write_local(name, content);
        // The mapping is set up and touched before the read, so that the later store is the one
        // thing that happens after it.
        testing::MappedFile mapped(p);
        mapped.touch(1000);
        // From here on the remembered MD5 equals the server's, and only the store below makes it
        // out of date.
        ASSERT_TRUE(known_md5(p));  // the save's check reads it
        std::string now = content;
        // Mirrors the store in memory: six bytes replaced by six, so the length gives nothing away
        // either.
        now.replace(1000, 6, "mapped");
        mapped.store(1000, "mapped");

        ASSERT_TRUE(upload(id, name, "5", p));
        EXPECT_TRUE(server_.content(id) == now) << "the server holds the bytes of the file";
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), whole_uploads);
    }
}

// The server's check of a rebuilt file goes on from the MD5 stream's state
// after the first blocks it copied in place from the version before, and
// what it then stores is what hashing the whole file gives.
TEST_F(BlockUpload, the_servers_check_goes_on_from_the_first_block_the_upload_changed) {
    constexpr std::size_t kMiB = 1'048'576;
    // The file has four full blocks and a fifth of 100 bytes. The last field is how many leading
    // blocks the check may skip. MD5 runs from front to back, so its state is usable only up to
    // the first difference: a flip at 2 MiB leaves two blocks, one byte earlier leaves one.
    // Swapped or shifted blocks leave none, even though their bytes can still be copied from the
    // old version.
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        std::uint64_t blocks_taken;
    } cases[] = {
        {"the first byte", [](std::string& s) { s[0] ^= 1; }, 0},
        {"inside the first block", [](std::string& s) { s[70'000] ^= 1; }, 0},
        {"the first byte of a block", [](std::string& s) { s[2 * kMiB] ^= 1; }, 2},
        {"the last byte of a block", [](std::string& s) { s[2 * kMiB - 1] ^= 1; }, 1},
        {"the short last block", [](std::string& s) { s[s.size() - 1] ^= 1; }, 4},
        {"grown", [](std::string& s) { s += random_content(200'000, 41); }, 4},
        {"cut inside a block", [](std::string& s) { s.resize(2 * kMiB + 10); }, 2},
        {"bytes put before the first", [](std::string& s) { s.insert(0, "ab"); }, 0},
        {"the first two blocks swapped",
         [](std::string& s) { s = s.substr(kMiB, kMiB) + s.substr(0, kMiB) + s.substr(2 * kMiB); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "check" + std::to_string(&c - cases) + ".bin";
        std::string content = random_content(4 * kMiB + 100, 40);
        const std::string id = server_.add_file(name, "5", content);
        // Edited after the server got its copy, so the server still holds the original.
        c.edit(content);
        const auto p = write_local(name, content);
        server_.clear_requests();
        // The counter runs on across the rounds, so each round is judged by its increase.
        const auto taken = server_.md5_blocks_resumed();

        ASSERT_TRUE(upload(id, name, "5", p));
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 0u) << "sent as blocks";
        EXPECT_TRUE(server_.content(id) == content);
        // Hashed here from memory in one go, independently of the server's resumed state, so a
        // state taken one block too far would show.
        EXPECT_EQ(server_.md5_of(id),
                  base::md5_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
        // The per-block list has to match as well, since the next block upload is planned against
        // it.
        EXPECT_EQ(blockmode::fetch_master_hashes(api_, id).value(), blockmode::block_md5_list(p, 1).value());
        EXPECT_EQ(server_.md5_blocks_resumed() - taken, c.blocks_taken);
    }
}

TEST_F(BlockUpload, sync_check_answers_that_need_no_upload) {
    auto [id, p] = edited_copy(300'000, 0, 10);
    // An empty answer keeps the id asked for and a full record puts its own in place. The third
    // record lacks a name, so its 4711 is not used.
    struct Case {
        std::string body;
        std::string id;
    } cases[] = {
        {"", id},
        {R"({"file":{"id":4711,"name":"big.bin","parent_id":5}})", "4711"},
        {R"({"file":{"id":4711,"parent_id":5}})", id},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        server_.fail("POST", "/api/sync/check", 200, 1, c.body);
        // The local copy really differs from the server's, yet a 200 is taken to mean that nothing
        // has to be sent.
        auto sent = upload(id, "big.bin", "5", p);
        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(*sent, c.id) << c.body;
        EXPECT_EQ(server_.count_prefix("PUT", "/api/"), 0u);
    }
    // A resumed task whose body the server already holds whole.
    server_.fail("POST", "/api/sync/check", 206, 1, R"({"task":{"length":999999999}})");
    auto resumed = upload(id, "big.bin", "5", p);
    ASSERT_TRUE(resumed) << resumed.error().text;
    EXPECT_EQ(*resumed, id);
    EXPECT_EQ(server_.count_prefix("PUT", "/api/"), 0u);
}

TEST_F(BlockUpload, every_block_mode_failure_falls_back_to_the_whole_file) {
    // Method and path prefix choose the step that fails: the sync check, the sub-block signatures
    // or the block upload itself. The warning may be just the start of the logged text, as with
    // the parser's messages.
    struct Case {
        const char* method;
        const char* prefix;
        int status;
        std::string body;
        std::string warning;
    } cases[] = {
        {"POST", "/api/sync/check", 404, "", "File not found on server — use full upload"},
        {"POST", "/api/sync/check", 403, "", "Permission denied"},
        {"POST", "/api/sync/check", 422, "", "Invalid file name"},
        {"POST", "/api/sync/check", 423, "", "File is locked by another user"},
        {"POST", "/api/sync/check", 507, "", "Insufficient storage quota"},
        {"POST", "/api/sync/check", 500, "raw <b>body</b>", "sync/check failed (500): raw <b>body</b>"},
        {"POST", "/api/sync/check", 206, "nope", "Failed to parse sync/check 206 response: "},
        {"POST", "/api/sync/check", 210, R"({"hashes":[]})",
         "Invalid file ID '': cannot parse integer from empty string"},
        {"POST", "/api/sync/check", 210, R"({"file":{"id":"abc"},"hashes":[]})",
         "Invalid file ID 'abc': invalid digit found in string"},
        {"POST", "/api/hash/", 500, "hash store down",
         "fetch_sub_block_signatures failed (500 Internal Server Error): hash store down"},
        {"PUT", "/api/sync/upload/", 401, R"({"error":"expired"})",
         R"(Block upload failed (401 Unauthorized): {"error":"expired"})"},
        {"PUT", "/api/sync/upload/", 422, "bad body", "Block upload failed (422 Unprocessable Entity): bad body"},
        {"PUT", "/api/sync/upload/", 200, "{}", "Failed to parse block upload response: missing field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Large enough for block mode and really changed, so that an upload gets as far as the
        // step chosen to fail.
        auto [id, p] = edited_copy(700'000, 300'000, 5000);
        // Scripted once, so the whole-file upload that follows meets a working server. A 401 on
        // the block upload also ends block mode here and is handed to that fallback.
        server_.fail(c.method, c.prefix, c.status, 1, c.body);
        auto sent = upload(id, "big.bin", "5", p);
        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(server_.content(id), testing::read_file(p));
        EXPECT_EQ(server_.count("PUT", "/api/file/" + id + "/upload"), 1u);
        EXPECT_TRUE(log_.contains("[UPLOAD] Block mode failed for big.bin, falling back to full upload: " + c.warning));
        // The next round adds big.bin to folder 5 again.
        server_.remove_file(id);
    }
}

TEST_F(BlockUpload, a_sync_check_404_and_a_moved_file_end_at_the_new_id) {
    auto [id, p] = edited_copy(400'000, 100, 10);
    std::string new_id = server_.move_file(id);
    // Two detours in a row: the sync check's 404 ends block mode, then the whole-file PUT to the
    // old id gets a real 404 and the file is followed by name.
    server_.fail("POST", "/api/sync/check", 404, 1, "");
    auto sent = upload(id, "big.bin", "5", p);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, new_id);
    EXPECT_EQ(server_.content(new_id), testing::read_file(p));
}

TEST_F(BlockUpload, files_of_4_GiB_and_more_are_beyond_block_mode) {
    auto p = local("huge.bin");
    { std::ofstream(p, std::ios::binary); }
    // Two to the power of 32, the first length that no longer fits in 32 bits.
    std::filesystem::resize_file(p, 4'294'967'296ull);  // sparse: costs no disk
    // Called directly, because the usual road would answer the refusal by sending all 4 GiB whole.
    auto tried = blockmode::block_mode_upload(api_, "1", "huge.bin", "5", p, kTask);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().text, "4294967296 bytes is beyond block mode — use a full transfer");
    EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(BlockUpload, an_interrupted_task_resumes_from_what_the_server_holds) {
    // The 400'000 changed bytes make a body well over the 100'000 at which it is cut.
    auto [id, p] = edited_copy(2'600'000, 1'000'000, 400'000);
    server_.cut_next_block_upload_after(100'000);

    // Skips the fallback on purpose: a whole-file upload after the failure would leave nothing to
    // resume.
    auto first = blockmode::block_mode_upload(api_, id, "big.bin", "5", p, kTask);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text.rfind("Block upload failed (500 Internal Server Error)", 0), 0u);
    // The part received is kept under the task id, so the second call must use the same id to find
    // it.
    EXPECT_EQ(server_.task_bytes(kTask), 100'000u);
    // The interrupted request is recorded with its full body size, although the server kept
    // 100'000 bytes of it. This has to be read before the requests are cleared.
    const std::uint64_t whole_body = block_bytes_sent();

    server_.clear_requests();
    auto second = blockmode::block_mode_upload(api_, id, "big.bin", "5", p, kTask);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(server_.content(id), testing::read_file(p));
    // Only the tail is sent, so the second call has to build exactly the same body as the first; a
    // different plan would join two halves that do not match.
    EXPECT_EQ(block_bytes_sent(), whole_body - 100'000);
    // The block list is asked for separately here, once, so that the plan can be made again.
    EXPECT_EQ(server_.count("GET", "/api/hash/" + id), 1u);
}

}  // namespace
}  // namespace kestro_vadu::transfer
