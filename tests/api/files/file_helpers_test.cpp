/*
 * Checks the helpers that stand between server answers and the files on disk. The first group
 * turns text or JSON into short values: error lines, statuses, hashes, names, ids and lookup URLs.
 * The second works on the disk: a mutex per path, size and MD5 checks, and the move of a finished
 * download over its target. That move takes two steps, since download_temp_name picks the place to
 * write and move_file_into_place then puts the file under its real name. Most pure helpers are
 * driven by a table whose input is printed on failure, and tests that touch files work in a
 * TempDir of their own.
 */
#include "api/files/file_helpers.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/md5.h"
#include "support/temp_dir.h"

namespace kestro_vadu::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The count n is in copies of unit, not in bytes: 200 copies of a two-byte character make 400
// bytes, which tells a limit in code points from one in bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The summary is the text of the error member, cut at a marker such as " in /var" and trimmed, or
// else the trimmed body. Trimming comes before counting, so 200 letters with two spaces on each
// side come back without an ellipsis.
TEST(ErrorSummary, prefers_the_error_text_and_cuts_long_bodies_by_code_point) {
    const std::string a200 = repeat("a", 200);
    const std::string e199 = repeat("e", 199);
    struct Case {
        std::string body;
        std::string expected;
    };
    // The order of cut and trim shows in " in /x": cutting first leaves nothing, so the body is
    // used, while trimming first would leave "in /x" with no marker in it. For length, 200 code
    // points pass unchanged and a 201st is replaced by the ellipsis, whatever the byte count: 200
    // euro signs are already 600 bytes.
    const Case cases[] = {
        {R"({"error": " File not found in /var/www/app/File.php:12 "})", "File not found"},
        {R"({"error": "Locked by bob"})", "Locked by bob"},
        {R"({"error": "no marker here in/x"})", "no marker here in/x"},
        // an error text that ends up empty, or is no text, gives the body
        {R"( {"error": "   "} )", R"({"error": "   "})"},
        {R"({"error": " in /x"})", R"({"error": " in /x"})"},
        {R"({"error": 42})", R"({"error": 42})"},
        {R"(["error"])", R"(["error"])"},
        {"  <html>Bad gateway</html>\n", "<html>Bad gateway</html>"},
        {" \t\r\n ", ""},
        {"", ""},
        {a200, a200},
        {a200 + "b", a200 + "\u2026"},
        {"  " + a200 + "  ", a200},
        // the 200th character is two bytes long and stays whole
        {e199 + "\u00e9" + "zz", e199 + "\u00e9" + "\u2026"},
        {repeat("\u00e9", 200), repeat("\u00e9", 200)},
        {repeat("\u20ac", 201), repeat("\u20ac", 200) + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_summary(c.body), c.expected) << c.body;
}

// Digits must follow the first parenthesis directly, and reading stops at the first character that
// is no digit. So "(409abc)" gives 409, while "( 404)" gives nothing and "(abc) (404)" is not
// searched any further.
TEST(StatusFromError, reads_the_digits_after_the_first_parenthesis) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> status;
    };
    // The limit is on the value, not on the number of digits: 0065535 has seven and still fits 16
    // bits, 65536 does not. A number too long even for 64 bits gives no value instead of a wrapped
    // one, and 0 is a status like others, distinct from no value.
    const Case cases[] = {
        {"Unlock failed (404): Not found", 404},
        {"Upload failed (500)", 500},
        {"Lock failed (409abc): busy", 409},
        {"x (0065535)", 65535},
        {"x (65535)", 65535},
        {"x (65536)", std::nullopt},
        {"x (99999999999999999999)", std::nullopt},
        {"Lock failed (abc) (404)", std::nullopt},
        {"Lock failed ( 404)", std::nullopt},
        {"Lock failed (", std::nullopt},
        {"no parenthesis 404", std::nullopt},
        {"", std::nullopt},
        {"(0)", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(status_from_error(c.text), c.status) << c.text;
}

// White space around the hash is dropped and letters are lowered, so two spellings of one hash
// compare equal as plain strings. Whatever does not fit gives no value, which the verify helpers
// below treat as having no hash to compare.
TEST(NormalizeMd5, accepts_exactly_32_hex_digits) {
    const std::string lower = "d41d8cd98f00b204e9800998ecf8427e";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // The rows with "g", "-" and an inner blank are still 32 characters long, so they fail on the
    // character alone; the two rows before them have 31 and 33 digits and fail on length alone.
    const Case cases[] = {
        {lower, lower},
        {" \tD41D8CD98F00B204E9800998ECF8427E\n", lower},
        {"D41d8cd98F00b204e9800998ecf8427E", lower},
        {lower.substr(1), std::nullopt},
        {lower + "0", std::nullopt},
        {"g41d8cd98f00b204e9800998ecf8427e", std::nullopt},
        {"d41d8cd98f00b204e9800998ecf8427-", std::nullopt},
        {"d41d8cd98f00 204e9800998ecf8427e", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_md5(c.text), c.expected) << c.text;
}

// Members are tried in a fixed order that does not depend on their place in the object: fullname
// wins over a login written before it. A member that is no text is passed over, but a blank text
// ends the search with no name, so a blank name hides the label "Bob". A bare JSON string is taken
// as the name itself.
TEST(DisplayNameOf, takes_the_first_text_member_and_stops_at_a_blank_one) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"("  Alice Martin  ")", "Alice Martin"},
        {R"("   ")", std::nullopt},
        {R"({"name": 5, "label": "Bob"})", "Bob"},
        {R"({"name": "  ", "label": "Bob"})", std::nullopt},
        {R"({"login": "carol", "fullname": "Carol D"})", "Carol D"},
        {R"({"full_name": " Dan ", "login": "dan"})", "Dan"},
        {R"({"login": "eve"})", "eve"},
        {R"({"name": null, "label": [], "id": "x"})", std::nullopt},
        {R"({})", std::nullopt},
        {"42", std::nullopt},
        {"null", std::nullopt},
        {R"(["Alice"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(display_name_of(json::parse(c.value)), c.expected) << c.value;
}

// Each entry is keyed by its first text member among modification, date and creation, and keys are
// compared as text. A later entry with an equal key replaces the earlier one, so order in the list
// matters only for ties.
TEST(LatestVersionEntry, picks_the_greatest_key_and_the_last_on_ties) {
    // The number n is copied out while entries is still alive, so no pointer to an entry leaves
    // the lambda. A null result, as for the empty list, becomes nullopt.
    auto pick = [](const char* list) -> std::optional<int> {
        auto entries = json::parse(list).get<std::vector<json>>();
        const json* e = latest_version_entry(entries);
        if (!e) return std::nullopt;
        return (*e)["n"].get<int>();
    };
    EXPECT_EQ(pick("[]"), std::nullopt);
    EXPECT_EQ(pick(R"([{"n": 1, "modification": "2024-05-01"}, {"n": 2, "modification": "2024-05-01"}])"), 2);
    EXPECT_EQ(pick(R"([{"n": 1, "modification": "2024-05-02"}, {"n": 2, "modification": "2024-05-01"}])"), 1);
    // a number is skipped and the entry is keyed by its date
    EXPECT_EQ(pick(R"([{"n": 1, "modification": 99, "date": "2023"}, {"n": 2, "modification": "2022"}])"), 1);
    // Entry 2 is keyed by its date "a", not by its creation "z", so "b" from entry 1 is the
    // greater key. Were creation read first, entry 2 would win.
    EXPECT_EQ(pick(R"([{"n": 1, "creation": "b"}, {"n": 2, "date": "a", "creation": "z"}])"), 1);
    // no key counts as the empty text, a shorter prefix sorts first
    EXPECT_EQ(pick(R"([{"n": 1, "date": "2024"}, {"n": 2}])"), 1);
    EXPECT_EQ(pick(R"([{"n": 1}, {"n": 2}])"), 2);
    EXPECT_EQ(pick(R"([{"n": 1, "date": "2024-01"}, {"n": 2, "date": "2024"}])"), 1);
    // The bare number offers no key and the object after it is picked. Picking the number would
    // make pick throw, since a JSON number has no members to read n from.
    EXPECT_EQ(pick(R"([5, {"n": 2}])"), 2);
}

// Spellings that differ only by a doubled slash, a "." part or a trailing slash share one mutex.
// Letter case is kept apart, so A.docx and a.docx have a mutex each.
TEST(LocalFileLock, one_mutex_per_path_while_held_and_a_new_one_after) {
    auto first = local_file_lock("/tmp/cache/a.docx");
    auto second = local_file_lock("/tmp/cache/a.docx");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(local_file_lock("/tmp//cache/./a.docx").get(), first.get());
    EXPECT_EQ(local_file_lock("/tmp/cache/a.docx/").get(), first.get());
    EXPECT_NE(local_file_lock("/tmp/cache/A.docx").get(), first.get());
    EXPECT_NE(local_file_lock("/tmp/cache/b.docx").get(), first.get());

    // The weak pointer shows that the helper itself keeps no owning reference: once both callers
    // let go, the mutex is gone. Comparing addresses could not show this, because a new mutex may
    // be placed where the old one was.
    std::weak_ptr<std::mutex> watch = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    // third is declared before the guard below, so at the end of the test the guard unlocks first
    // and the mutex is still alive when it does.
    auto third = local_file_lock("/tmp/cache/a.docx");
    ASSERT_TRUE(third);
    // Holding one file's lock never blocks another file.
    std::lock_guard held(*third);
    auto other = local_file_lock("/tmp/cache/b.docx");
    EXPECT_TRUE(other->try_lock());
    // Unlocking has to come before other goes out of scope, because destroying a mutex that is
    // still held is undefined.
    other->unlock();
    EXPECT_FALSE(local_file_lock("/tmp/cache/a.docx")->try_lock());
}

// Size is compared before the hash, and the hash counts only if normalize_md5 can read it. A
// server hash that is missing or unreadable therefore leaves the size as the one check.
TEST(VerifyUpload, compares_size_then_a_readable_hash) {
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    auto info = [](std::uint64_t size, std::optional<std::string> hash) {
        FileInfo f;
        f.id = "1";
        f.size = size;
        f.hash = std::move(hash);
        return f;
    };
    struct Case {
        FileInfo server;
        const char* error;  // nullptr: accepted
    };
    // In the last row both size and hash differ and the size is what gets reported. It also shows
    // that a remote size of 0 is compared as a real size and does not mean unknown.
    const Case cases[] = {
        {info(10, std::nullopt), nullptr},
        {info(10, md5), nullptr},
        {info(10, " D41D8CD98F00B204E9800998ECF8427E "), nullptr},
        {info(10, "not-a-hash"), nullptr},
        {info(10, "00000000000000000000000000000000"), "hash mismatch after upload"},
        {info(11, md5), "size mismatch (local=10 remote=11)"},
        {info(0, "00000000000000000000000000000000"), "size mismatch (local=10 remote=0)"},
    };
    for (const auto& c : cases) {
        auto r = verify_upload(c.server, 10, md5);
        // An accepted upload has no error to read, so "ok" stands in for it below and an
        // unexpected pass shows up as a failed comparison.
        if (!c.error)
            EXPECT_TRUE(r) << r.error().text;
        else
            EXPECT_EQ(r ? std::string("ok") : r.error().text, c.error);
    }
}

// The disk is touched only as far as the expectations ask: an expected size needs the metadata, an
// expected hash needs the content, and without either even a missing file passes.
TEST(VerifyDownload, checks_size_and_hash_of_the_file_on_disk) {
    TempDir dir;
    auto file = dir.path() / "f.bin";
    write_file(file, "hello");
    const std::string md5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
    auto missing = dir.path() / "missing.bin";

    EXPECT_TRUE(verify_download(missing, std::nullopt, std::nullopt));  // nothing is read
    // Text that is no MD5 counts as no expectation, so the missing file is not opened for it.
    EXPECT_TRUE(verify_download(missing, std::nullopt, "not an md5"));
    EXPECT_TRUE(verify_download(file, 5, std::nullopt));
    EXPECT_TRUE(verify_download(file, 5, md5));
    EXPECT_TRUE(verify_download(file, std::nullopt, " 5D41402ABC4B2A76B9719D911017C592 "));

    auto size = verify_download(file, 6, md5);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().text, "downloaded size mismatch (expected=6 got=5)");
    auto hash = verify_download(file, 5, "00000000000000000000000000000000");
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().text, "downloaded hash mismatch");
    // The same missing file fails at two different steps: with a size given, on reading the
    // metadata, and with only a hash given, on opening the file. The message tells which step was
    // reached.
    auto meta = verify_download(missing, 5, std::nullopt);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().text, "Failed to read downloaded file metadata: No such file or directory");
    auto open = verify_download(missing, std::nullopt, md5);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text, "Failed to open local file for hash: No such file or directory");
}

TEST(Md5FileHex, hashes_empty_and_chunked_files_and_names_an_open_failure) {
    TempDir dir;
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(*base::md5_file_hex(dir.path() / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    // Longer than one 8,192-byte chunk and not a multiple of it.
    std::string big(8192 * 3 + 17, 'x');
    write_file(dir.path() / "big", big);
    // The 24,593 bytes make three full chunks and a rest of 17. The digest of the same bytes
    // hashed in one piece would differ if the last short read were lost or padded to a whole
    // chunk.
    EXPECT_EQ(*base::md5_file_hex(dir.path() / "big"),
              base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
    auto missing = base::md5_file_hex(dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Failed to open local file for hash: No such file or directory");
}

// Trimming only decides whether the id is blank; the id itself is returned as received, with its
// spaces.
TEST(FileInfoId, keeps_a_received_id_else_the_fallback) {
    FileInfo f;
    f.id = " 77 ";
    EXPECT_EQ(file_info_id(f, "12"), " 77 ");
    f.id = " \t";
    EXPECT_EQ(file_info_id(f, "12"), "12");
    f.id = "";
    EXPECT_EQ(file_info_id(f, "12"), "12");
}

// The mere presence of a file member decides where the record is read. With "file": null the outer
// fields are not used instead, even though they would make a valid record.
TEST(ParseFileInfo, reads_the_file_member_or_the_whole_body) {
    struct Case {
        const char* body;
        const char* name;  // nullptr: no value
    };
    // A repeated name takes the last value here, as read_file_info does with a parsed document,
    // whereas parse_file_info_text refuses the same body. A record with a blank id gives no value.
    const Case cases[] = {
        {R"({"file": {"id": 5, "name": "in-member", "parent_id": 1}, "id": 6, "name": "outer", "parent_id": 1})",
         "in-member"},
        {R"({"id": 6, "name": "whole", "parent_id": 1})", "whole"},
        {R"({"id": 6, "name": "first", "name": "second", "parent_id": 1})", "second"},
        {R"({"file": null, "id": 6, "name": "outer", "parent_id": 1})", nullptr},
        {R"({"file": ["9", "arr", "1"]})", "arr"},
        {R"({"id": " ", "name": "blank id", "parent_id": 1})", nullptr},
        {R"({"id": 6, "parent_id": 1})", nullptr},
        {"not json", nullptr},
        {"", nullptr},
        {R"(["1", "n"])", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_file_info(c.body);
        if (c.name) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(r->name, c.name);
        } else {
            EXPECT_FALSE(r) << c.body;
        }
    }
}

TEST(PathLookupUrl, trims_and_form_encodes_both_values) {
    EXPECT_EQ(path_lookup_url("  12 ", "My docs & notes/a.txt"), "/path?root=12&path=My+docs+%26+notes%2Fa.txt");
    EXPECT_EQ(path_lookup_url("1", "*-._~!'()+=?#%"), "/path?root=1&path=*-._%7E%21%27%28%29%2B%3D%3F%23%25");
    EXPECT_EQ(path_lookup_url("1", "\u00e9t\u00e9 2024.docx"), "/path?root=1&path=%C3%A9t%C3%A9+2024.docx");
    // Both parameters stay in the URL when their values are empty. Without trimming, the two
    // blanks would come out as "++".
    EXPECT_EQ(path_lookup_url("", "  "), "/path?root=&path=");
}

// Staying in the target's folder lets the later move be a plain rename, which does not work across
// file systems.
TEST(DownloadTempName, is_a_hidden_sibling_of_the_target) {
    EXPECT_EQ(download_temp_name("/data/host/12/Report.docx"), fs::path("/data/host/12/.Report.docx.download"));
    EXPECT_EQ(download_temp_name("a b.txt"), fs::path(".a b.txt.download"));
    // A path that ends in a slash has an empty file name, so only the leading dot and the suffix
    // ".download" are left.
    EXPECT_EQ(download_temp_name("/data/host/12/"), fs::path("/data/host/12/..download"));
}

TEST(MoveFileIntoPlace, replaces_the_target_whole) {
    TempDir dir;
    auto target = dir.path() / "Report.docx";
    auto temp = download_temp_name(target);
    write_file(target, "old working copy");
    write_file(temp, "new content");
    ASSERT_TRUE(move_file_into_place(temp, target));
    EXPECT_EQ(read_file(target), "new content");
    // Content alone would also match after a copy that left the temp file behind.
    EXPECT_FALSE(fs::exists(temp));

    // a missing target is created
    auto fresh = dir.path() / "New.txt";
    write_file(download_temp_name(fresh), "x");
    ASSERT_TRUE(move_file_into_place(download_temp_name(fresh), fresh));
    EXPECT_EQ(read_file(fresh), "x");
}

// While it lives, this process can make no thread: each new one asks for a
// stack larger than the address space.
class NoNewThreads {
public:
    // The default attributes belong to the whole process and apply to threads started without
    // attributes of their own. The old ones are saved first so the destructor can put them back;
    // the size asked for is 2^46 bytes, or 64 TiB.
    NoNewThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    // A copy would restore and destroy the same saved attributes a second time.
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t saved_;
};

// Walking the folder opens a descriptor that is counted as well. Each call includes it, so two
// counts can be compared with each other, but one count is not the exact number.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The replaced copy is let go on a thread of its own; a process at its
// thread limit lets it go at once, and the move is the success it was.
TEST(MoveFileIntoPlace, replaces_the_target_when_no_thread_can_be_made) {
    TempDir dir;
    const auto target = dir.path() / "Report.docx";
    const auto temp = download_temp_name(target);
    write_file(target, "old working copy");
    write_file(temp, "new content");
    // Counted after both files are written and before the move, so a descriptor still held on the
    // replaced copy would make the later count higher.
    const std::size_t before = open_descriptors();
    {
        // The inner block ends the ban on threads before the results are checked.
        NoNewThreads no_threads;
        EXPECT_TRUE(move_file_into_place(temp, target));
    }
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(open_descriptors(), before) << "the replaced copy is let go";
}

TEST(MoveFileIntoPlace, a_failed_move_leaves_the_target_untouched) {
    TempDir dir;
    auto target = dir.path() / "Report.docx";
    write_file(target, "precious edits");

    // no source at all
    auto missing = move_file_into_place(dir.path() / ".gone.download", target);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Failed to write file: No such file or directory");
    EXPECT_EQ(read_file(target), "precious edits");

    // the target's name is taken by a folder that is not empty
    auto folder_target = dir.path() / "Busy";
    write_file(folder_target / "inside.txt", "keep");
    auto temp = download_temp_name(folder_target);
    write_file(temp, "new");
    auto onto_folder = move_file_into_place(temp, folder_target);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().text.rfind("Failed to write file: ", 0), 0u);
    EXPECT_EQ(read_file(folder_target / "inside.txt"), "keep");
    EXPECT_EQ(read_file(temp), "new");  // the download stays for the caller to remove

    // a source in another place that cannot be renamed from (a folder without
    // write access): the working copy is never written over
    if (::geteuid() != 0) {
        // Root is not bound by folder permissions, so the rename would succeed for it and the case
        // is run for other users only.
        auto locked_dir = dir.path() / "ro";
        auto src = locked_dir / ".Report.docx.download";
        write_file(src, "new content");
        // Renaming removes an entry from the source folder, which needs write access there. Read
        // and search access stay, so the source can still be found and read.
        fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec);
        auto denied = move_file_into_place(src, target);
        // Access is given back before the first ASSERT, which would leave the test at once and
        // keep a folder whose content cannot be deleted.
        fs::permissions(locked_dir, fs::perms::owner_all);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().text, "Failed to write file: Permission denied");
        // The source was readable, so falling back to copying its content over the target would
        // show up here.
        EXPECT_EQ(read_file(target), "precious edits");
    }
}

}  // namespace
}  // namespace kestro_vadu::api::files
