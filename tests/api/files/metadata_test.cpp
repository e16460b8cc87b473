// File and folder metadata, versions and the post-upload baseline, against
// the fake file server.

#include <gtest/gtest.h>

#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/versions.h"
#include "support/fake_file_times.h"
#include "support/mapped_file.h"
#include "support/transfer_fixture.h"

namespace kestro_vadu::api::files {
namespace {

using testing::TransferTest;

// Prepares files, folders or canned replies on the fake server, calls one helper through api_,
// then checks both the returned value and the requests the server recorded. The first suite covers
// single records and look-ups by name; the second covers version lists and the choice of the hash
// kept after an upload. Set-up comes before the call, since the clock value goes into the query
// and a canned reply must be waiting for its request.
class Metadata : public TransferTest {};

TEST_F(Metadata, file_info_reads_numeric_ids_as_text_and_defeats_caches) {
    std::string id = server_.add_file("report.docx", "55", "hello");
    // Pinned before the call, because the query carries the clock's milliseconds and is compared
    // as exact text below.
    clock_.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));

    auto info = get_file_info(api_, id, clock_);

    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->id, id);  // the server sends it as a JSON number
    EXPECT_EQ(info->parent_id, "55");
    EXPECT_EQ(info->size, 5u);
    // at(0) throws when no such request was recorded, so a missing call fails the test instead of
    // reading past the end.
    auto req = server_.requests_to("GET", "/api/file/" + id).at(0);
    EXPECT_EQ(req.query, "latest=true&lm_vadu_ts=1700000000123");
    EXPECT_EQ(req.header("Cache-Control"), "no-cache, no-store");
}

TEST_F(Metadata, file_info_errors_carry_the_status_and_a_short_body) {
    // The text is built from status, reason phrase and a shortened body. An empty body leaves the
    // text ending in ": ", a JSON body gives only its error value with the " in /srv/app.php:12"
    // part cut off, and a status without a known phrase gets a placeholder.
    struct Case {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {404, "", "Get file info failed (404 Not Found): "},
        {500, R"({"error":"Database down in /srv/app.php:12"})",
         "Get file info failed (500 Internal Server Error): Database down"},
        {599, "busy", "Get file info failed (599 <unknown status code>): busy"},
    };
    for (const auto& c : cases) {
        server_.fail("GET", "/api/file/9", c.status, 1, c.body);
        auto info = get_file_info(api_, "9", clock_);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().text, c.text);
        EXPECT_EQ(info.error().status, c.status);
    }
}

TEST_F(Metadata, a_wrapped_file_record_is_not_a_file_info_answer) {
    // The status is 200, so the failure comes from parsing alone. The id is expected at the top
    // level here, while find_in_folder below also takes a record wrapped in "file".
    server_.fail("GET", "/api/file/9", 200, 1, R"({"file":{"id":9,"name":"a","parent_id":1}})");
    auto info = get_file_info(api_, "9", clock_);
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().text.find("Failed to parse file info: missing field `id`"), std::string::npos);
    EXPECT_NE(info.error().text.find(R"( — body: {"file":)"), std::string::npos);
}

TEST_F(Metadata, an_expired_token_is_refreshed_once_and_the_request_repeated) {
    std::string id = server_.add_file("a.txt", "1", "x");
    // The file exists, so the token alone causes the first refusal: one GET refused, one refresh,
    // one GET repeated, which gives the counts 1 and 2.
    server_.expire_access_token();
    auto info = get_file_info(api_, id, clock_);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(server_.refresh_count(), 1);
    EXPECT_EQ(server_.count("GET", "/api/file/" + id), 2u);
}

TEST_F(Metadata, ids_are_percent_encoded_in_paths) {
    // No file has this id, so the call fails; what matters is the path sent. Left raw, the slashes
    // would change the route, "?" would start the query and "#" would cut the rest off.
    auto info = get_file_info(api_, "../hash/7?x=1#y", clock_);
    ASSERT_FALSE(info);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/file/..%2Fhash%2F7%3Fx%3D1%23y");
    // The first 12 characters are exactly "latest=true&", which shows that the id's own "x=1" did
    // not get into the query. The timestamp after them is left unchecked.
    EXPECT_EQ(reqs[0].query.substr(0, 12), "latest=true&");
}

TEST_F(Metadata, only_an_explicit_404_says_a_file_is_gone) {
    EXPECT_TRUE(file_is_gone(api_, "404404"));
    std::string id = server_.add_file("a.txt", "1", "x");
    EXPECT_FALSE(file_is_gone(api_, id));
    // These refusals and failures do not prove the file is gone, and even 410 does not count.
    for (int status : {403, 410, 500}) {
        server_.fail("GET", "/api/file/" + id, status);
        EXPECT_FALSE(file_is_gone(api_, id)) << status;
    }
    // A connection that fails gives no status at all, so it must not be read as a missing file
    // either.
    ApiClient nowhere("http://127.0.0.1:9");
    nowhere.set_tokens("t");
    EXPECT_FALSE(file_is_gone(nowhere, id));
}

TEST_F(Metadata, find_in_folder_matches_names_without_ascii_case) {
    std::string id = server_.add_file("Report.DOCX", "7", "x");
    server_.add_file("Élan.txt", "7", "y");

    // Blanks around both arguments are trimmed before the request, so " 7 " is sent as root=7.
    auto found = find_in_folder(api_, " 7 ", "  Report.DOCX ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, id);
    auto req = server_.requests_to("GET", "/api/path").at(0);
    EXPECT_EQ(req.query, "root=7&path=Report.DOCX");

    // The server's look-up answers for the exact name; a reply naming another
    // file (here: only the accented letter's case differs) is no match.
    server_.fail("GET", "/api/path", 200, 1, R"({"file":{"id":3,"name":"élan.txt","parent_id":7}})");
    // É and é differ in their UTF-8 bytes (C3 89 and C3 A9), and only ASCII letters are folded, so
    // the names stay different.
    EXPECT_FALSE(find_in_folder(api_, "7", "Élan.txt"));
    // The record comes without the "file" wrapper this time; both shapes are accepted.
    server_.fail("GET", "/api/path", 200, 1, R"({"id":4,"name":"report.docx","parent_id":7})");
    EXPECT_TRUE(find_in_folder(api_, "7", "REPORT.docx"));
}

TEST_F(Metadata, find_in_folder_reports_every_failure_as_nothing) {
    server_.clear_requests();
    // A folder or name that is blank after trimming ends the call before anything is sent, hence
    // the request count of 0.
    EXPECT_FALSE(find_in_folder(api_, "  ", "a.txt"));
    EXPECT_FALSE(find_in_folder(api_, "7", " \t"));
    EXPECT_EQ(server_.requests().size(), 0u);

    // The result carries no reason: a caller cannot tell a missing file from an unreadable answer.
    EXPECT_FALSE(find_in_folder(api_, "7", "missing.txt"));
    server_.fail("GET", "/api/path", 200, 1, "not json");
    EXPECT_FALSE(find_in_folder(api_, "7", "a.txt"));
}

TEST_F(Metadata, a_moved_file_is_found_by_name_after_a_404) {
    std::string old_id = server_.add_file("plan.xlsx", "12", "v1");
    // The move gives the file a new id, so the old one answers 404 and only folder and name still
    // lead to it.
    std::string new_id = server_.move_file(old_id);

    auto info = resolve_moved_file(api_, old_id, "12", "plan.xlsx", clock_);

    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->id, new_id);
    EXPECT_TRUE(
        log_.contains("[API] " + old_id + " no longer answers — \"plan.xlsx\" is now " + new_id + " in folder 12"));
}

TEST_F(Metadata, resolve_moved_file_looks_up_names_only_after_a_404) {
    std::string id = server_.add_file("plan.xlsx", "12", "v1");
    // An id that answers is returned as it is, even under another name.
    auto same = resolve_moved_file(api_, id, "99", "other.xlsx", clock_);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->name, "plan.xlsx");
    EXPECT_EQ(server_.count("GET", "/api/path"), 0u);

    // A 500 says nothing about a move, so the error is returned as it is and no name look-up
    // follows.
    server_.fail("GET", "/api/file/" + id, 500, 2);
    auto failed = resolve_moved_file(api_, id, "12", "plan.xlsx", clock_);
    ASSERT_FALSE(failed);
    // rfind with position 0 can match only at the start, so this is a "starts with" check that
    // ignores the body text after it.
    EXPECT_EQ(failed.error().text.rfind("Get file info failed (500 Internal Server Error)", 0), 0u);
    EXPECT_EQ(server_.count("GET", "/api/path"), 0u);

    // Here the name look-up finds nothing either, and the caller gets the first 404 error, not one
    // about the look-up.
    auto unknown = resolve_moved_file(api_, "4242", "12", "nothing.xlsx", clock_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text.rfind("Get file info failed (404 Not Found)", 0), 0u);
}

TEST_F(Metadata, folder_info_and_its_errors) {
    server_.add_folder("12", "Budgets", "1");
    auto folder = get_folder_info(api_, "12");
    ASSERT_TRUE(folder) << folder.error().text;
    EXPECT_EQ(folder->name, "Budgets");
    EXPECT_EQ(folder->parent_id, "1");

    auto missing = get_folder_info(api_, "13");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Get folder info failed (404 Not Found): Folder not found");
    // "[]" is valid JSON but no object, so it passes the JSON parser and fails as a folder record.
    server_.fail("GET", "/api/folder/12", 200, 1, "[]");
    auto bad = get_folder_info(api_, "12");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("Failed to parse folder info: ", 0), 0u);
    EXPECT_NE(bad.error().text.find(" — body: []"), std::string::npos);
}

class Versions : public TransferTest {};

TEST_F(Versions, the_newest_entry_gives_author_and_date) {
    // Equal dates go to the later entry (Bob). A number in "modification" falls back to "date",
    // and an owner without a name to its login. A blank owner gives no author, even with "user"
    // present. The count takes in entries that are no objects, so [1, "x", {...}] gives 3.
    struct Case {
        std::string body;
        std::optional<VersionSummary> expected;
    } cases[] = {
        {R"([{"date":"2024-03-02","owner":{"name":"Ann"}},{"modification":"2024-03-01","user":"Bob"}])",
         VersionSummary{"Ann", "2024-03-02", 2}},
        {R"({"versions":[{"date":"2024-01-01","owner":"Ann"},{"date":"2024-01-01","owner":"Bob"}]})",
         VersionSummary{"Bob", "2024-01-01", 2}},
        {R"([{"modification":5,"date":"2024-02-02","owner":{"login":"bob"}}])", VersionSummary{"bob", "2024-02-02", 1}},
        {R"([{"date":"2024-02-02","owner":"   ","user":"Bob"}])", VersionSummary{std::nullopt, "2024-02-02", 1}},
        {R"([1, "x", {"owner":"Zed"}])", VersionSummary{"Zed", std::nullopt, 3}},
        {"[]", std::nullopt},
        {R"({"versions":[]})", std::nullopt},
        {R"({"items":[{"date":"x"}]})", std::nullopt},
        {R"({"versions":{"date":"x"}})", std::nullopt},
        {"<html>", std::nullopt},
    };
    std::string id = server_.add_file("a.txt", "1", "x");
    for (const auto& c : cases) {
        server_.set_versions_answer(id, c.body);
        EXPECT_EQ(get_file_versions(api_, id), c.expected) << c.body;
    }
    // A failed request gives the same empty result as a file without versions.
    server_.fail("GET", "/api/file/" + id + "/versions", 500);
    EXPECT_EQ(get_file_versions(api_, id), std::nullopt);
}

TEST_F(Versions, the_uploaded_hash_stays_the_baseline_while_the_file_has_it) {
    std::string id = server_.add_file("a.txt", "1", "server side");
    auto path = write_local("a.txt", "abc");
    server_.clear_requests();
    // MD5 of "abc", in capitals with blanks around it.
    std::string uploaded = "  900150983CD24FB0D6963F7D28E17F72 ";
    // The comparison ignores case and outer blanks, but the caller's text comes back unchanged.
    // The local file still matches, so the server is not asked.
    EXPECT_EQ(adopt_server_baseline(api_, id, path, uploaded, clock_), uploaded);
    EXPECT_EQ(server_.requests().size(), 0u);
    EXPECT_FALSE(log_.contains("changed while it was being sent"));
}

TEST_F(Versions, a_file_changed_or_gone_since_the_upload_takes_the_servers_hash) {
    std::string id = server_.add_file("a.txt", "1", "server side");
    auto path = write_local("a.txt", "edited again");
    EXPECT_EQ(adopt_server_baseline(api_, id, path, "900150983cd24fb0d6963f7d28e17f72", clock_), server_.md5_of(id));
    // A file that cannot be read cannot confirm the uploaded hash, so it is treated like a changed
    // one and logged again, which makes the count 2.
    std::filesystem::remove(path);
    EXPECT_EQ(adopt_server_baseline(api_, id, path, "900150983cd24fb0d6963f7d28e17f72", clock_), server_.md5_of(id));
    EXPECT_EQ(
        log_.count("[SYNC] " + id + " changed while it was being sent — taking the server's hash as the baseline"), 2u);
    // Nobody can confirm: the uploaded hash stands.
    EXPECT_EQ(adopt_server_baseline(api_, "777", path, "u", clock_), "u");
}

// A write through a shared mapping moves none of the file's times: only a
// read made after the upload sees it, which is what the baseline reads
// unless the caller asks for what a read already knows.
TEST_F(Versions, a_file_written_through_a_mapping_since_its_last_read_takes_the_servers_hash) {
    testing::FileTimesOverride times;
    times->run_ahead_by(std::chrono::seconds(10));
    const std::string content(8192, 'a');
    std::string id = server_.add_file("a.txt", "1", "server side");
    auto path = write_local("a.txt", content);
    testing::MappedFile mapped(path);
    mapped.touch(0);
    // Taken before the store below, so it is the hash of the 8192 unchanged bytes.
    const std::string uploaded = known_md5(path).value();
    mapped.store(0, "b");
    // The remembered hash still equals the uploaded one although the first byte is now "b", so the
    // upload's hash is kept.
    EXPECT_EQ(adopt_server_baseline(api_, id, path, uploaded, clock_, LocalRead::Remembered), uploaded)
        << "a save's baseline may come from what its read knows";
    // Without that argument the file's bytes are read again, the change shows, and the server's
    // hash wins.
    EXPECT_EQ(adopt_server_baseline(api_, id, path, uploaded, clock_), server_.md5_of(id));
    EXPECT_TRUE(log_.contains("[SYNC] " + id + " changed while it was being sent"));
}

}  // namespace
}  // namespace kestro_vadu::api::files
