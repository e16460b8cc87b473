// Cache folders, the synced marker, set-aside copies and the take-over of an
// identical cached copy.
#include "cache/cache_folders.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "cache/data_dir.h"
#include "cache/file_io.h"
#include "cache/registry.h"
#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;

// The length comes from the view, so bytes after an embedded zero are hashed too.
std::string md5_of(std::string_view s) {
    return base::md5_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values, which a plain char above 127 can be; the cast
    // avoids that.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every test has a temporary home of its own, and data() lies inside it. A test can therefore
// compare the whole home before and after a call and notice a stray file anywhere in it.
class CacheFolders : public ::testing::Test {
protected:
    kt::TempHome home;
    kt::LogCapture log;
    fs::path data() const { return home.data_folder(); }
};

TEST_F(CacheFolders, WorkingCopyLiesInTheFolderOfHostAndFileId) {
    // Asking for the folder is pure path work and creates nothing.
    auto dir = cache_dir("h.example", "42");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, data() / "h.example" / "42");
    EXPECT_FALSE(fs::exists(*dir));

    // Asking for the file path does create the folder, so that a download can be written at once,
    // but not the file itself.
    auto path = cache_file_path("h.example", "42", "Rapport final.docx");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, data() / "h.example" / "42" / "Rapport final.docx");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_FALSE(fs::exists(*path));
}

TEST_F(CacheFolders, NamesThatCouldLeaveTheDataFolderAreRefused) {
    // Something worth losing next to the data folder and inside it.
    kt::write_file(home.data_home() / "precious.txt", "mine");
    kt::write_file(data() / "settings.json", "{}");
    kt::write_file(data() / "h.example" / "42" / "a.docx", "doc");
    // Taken after everything is planted. The calls below are judged by this list, since some of
    // them return nothing that would show what they did.
    const auto before = tree(home.root());

    // The name with the zero byte needs its length given; built from the literal alone it would
    // end at the zero and be the harmless "a".
    const std::string bad[] = {"",     ".",    "..",      "a/b", "../..", "a\\b", "c:d", std::string("a\0b", 3),
                               "a\nb", "\x7f", "\x1b[31m"};
    for (const auto& name : bad) {
        SCOPED_TRACE(cache::quoted(name));
        auto by_host = cache_dir(name, "42");
        ASSERT_FALSE(by_host);
        EXPECT_EQ(by_host.error().text, "invalid host name " + cache::quoted(name));
        auto by_id = cache_file_path("h.example", name, "a.docx");
        ASSERT_FALSE(by_id);
        EXPECT_EQ(by_id.error().text, "invalid file id " + cache::quoted(name));
        auto by_name = cache_file_path("h.example", "42", name);
        ASSERT_FALSE(by_name);
        EXPECT_EQ(by_name.error().text, "invalid file name " + cache::quoted(name));

        EXPECT_FALSE(backup_copy(name, "42", data() / "h.example" / "42" / "a.docx"));
        EXPECT_FALSE(backup_copy("h.example", name, data() / "h.example" / "42" / "a.docx"));
        EXPECT_EQ(adopt_cached_copy(name, "42", "a.docx", 3, md5_of("doc")), std::nullopt);
        // The file id 43 has no folder yet. Were the folder made before the name is checked, it
        // would turn up in the comparison below.
        EXPECT_EQ(adopt_cached_copy("h.example", "43", name, 3, md5_of("doc")), std::nullopt);
        clean_cache(name, "42");
        // Here a wrong name would do real damage: with ".." as the file id the path is the data
        // folder itself, and with an empty one it is the folder of the whole host.
        clean_cache("h.example", name);
        EXPECT_FALSE(clean_leftover_cache("h.example", name, {}));
        EXPECT_FALSE(clean_leftover_cache(name, "42", {}));

        EXPECT_EQ(tree(home.root()), before) << "nothing created, copied, moved or removed";
    }
    // Names from outside end up in errors and log lines, so control characters are written as
    // escapes and cannot break the line or reach a terminal.
    EXPECT_EQ(cache::quoted(std::string("a\0\"\\\n\x01", 6)), R"("a\0\"\\\n\u{1}")");
}

// A server may name a file as the marker beside it: the marker would then
// be written over the user's file, and the file read as the marker.
TEST_F(CacheFolders, TheNameOfTheMarkerIsNoFileName) {
    kt::write_file(data() / "h.example" / "42" / "a.docx", "doc");
    // The file exists, so when backup_copy refuses below it is because of the name and not because
    // the source is missing.
    kt::write_file(data() / "h.example" / "42" / ".kestro-synced", "doc");
    const auto before = tree(home.root());
    // The second spelling matters on file systems that ignore case, where both names mean the same
    // file.
    for (const std::string name : {".kestro-synced", ".Kestro-Synced"}) {
        SCOPED_TRACE(name);
        auto path = cache_file_path("h.example", "43", name);
        ASSERT_FALSE(path) << path->string();
        EXPECT_EQ(path.error().text, "invalid file name " + cache::quoted(name));
        EXPECT_FALSE(backup_copy("h.example", "42", data() / "h.example" / "42" / name));
        EXPECT_EQ(adopt_cached_copy("h.example", "43", name, 3, md5_of("doc")), std::nullopt);
        EXPECT_EQ(tree(home.root()), before) << "nothing created";
    }
    // Just the exact name is reserved; with an extension it is an ordinary file. This call creates
    // the folder 43, so it has to come after the comparisons.
    EXPECT_TRUE(cache_file_path("h.example", "43", ".kestro-synced.docx"));
}

TEST_F(CacheFolders, SyncedMarkerIsTrimmedBothWays) {
    const fs::path file = data() / "h" / "1" / "a.docx";
    const fs::path marker = data() / "h" / "1" / ".kestro-synced";
    fs::create_directories(file.parent_path());
    EXPECT_EQ(read_synced_marker(file), std::nullopt) << "no marker";

    write_synced_marker(file, "  abcdef\r\n");
    EXPECT_EQ(kt::read_file(marker), "abcdef");
    // The new text is shorter on purpose: written over "abcdef" without truncation it would leave
    // "12cdef".
    write_synced_marker(file, "12");
    EXPECT_EQ(kt::read_file(marker), "12") << "truncated, not overwritten in place";

    struct Case {
        std::string content;
        std::optional<std::string> want;
    };
    // A marker that is blank or not UTF-8 reads like a missing one. The caller gets no hash in
    // either case and has no error to handle.
    const Case cases[] = {
        {" \t\n ", std::nullopt},
        {"", std::nullopt},
        {"\n0123abcd \n", "0123abcd"},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        kt::write_file(marker, c.content);
        EXPECT_EQ(read_synced_marker(file), c.want) << cache::quoted(c.content);
    }
    EXPECT_EQ(read_synced_marker("a.docx"), std::nullopt) << "a path without a folder";

    const fs::path nowhere = data() / "h" / "2" / "b.docx";
    // The marker belongs beside a file that is already there. Where the folder is missing the
    // write is silently given up.
    write_synced_marker(nowhere, "abc");
    EXPECT_FALSE(fs::exists(nowhere.parent_path())) << "a missing folder is not created";
}

TEST_F(CacheFolders, SetAsideCopyIsNamedByTheLocalTimeOfCopying) {
    const fs::path source = data() / "h.example" / "42" / "a.docx";
    kt::write_file(source, "version 1");
    // The source is made 40 days old so that a copy which took over its time stamp would be told
    // apart from one stamped now.
    kt::set_age(source, std::chrono::hours(24 * 40));
    kt::FakeClock clock(local_time(2024, 1, 2, 9, 5, 7));

    auto copy = backup_copy("h.example", "42", source, clock);
    ASSERT_TRUE(copy) << copy.error().text;
    // The time is written with an "h" after the hour and then minutes and seconds together:
    // 09:05:07 becomes "09h0507". This avoids the colon, and names sort by time.
    EXPECT_EQ(*copy, data() / "backups" / "h.example" / "42" / "2024-01-02 09h0507 a.docx");
    EXPECT_EQ(kt::read_file(*copy), "version 1");
    EXPECT_EQ(last_write(*copy), clock.now()) << "the copy's age starts now, not at the source's last change";
    EXPECT_EQ(kt::read_file(source), "version 1");

    clock.set(local_time(2024, 11, 30, 14, 30, 5));
    kt::write_file(source, "version 2");
    copy = backup_copy("h.example", "42", source, clock);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->filename(), "2024-11-30 14h3005 a.docx");

    // The same second again replaces the copy of that name.
    kt::write_file(source, "version 3");
    // Names have a resolution of one second, so with the clock unchanged this copy lands on the
    // previous one and version 2 is gone.
    copy = backup_copy("h.example", "42", source, clock);
    ASSERT_TRUE(copy);
    EXPECT_EQ(kt::read_file(*copy), "version 3");
    // Three copies were made but two names remain, one from January and one from November.
    EXPECT_EQ(tree(data() / "backups" / "h.example" / "42").size(), 2u);
}

TEST_F(CacheFolders, SetAsideCopyFailuresSayWhy) {
    kt::FakeClock clock(local_time(2024, 1, 2, 9, 5, 7));
    // A root path has no last component, so there is nothing to name the copy after.
    auto r = backup_copy("h", "1", "/", clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no file name in /");
    // std::filesystem reports ".." as a file name, so this case needs a check of its own beside
    // the one for an empty name.
    r = backup_copy("h", "1", data() / "h" / "1" / "..", clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("no file name in ", 0), 0u);

    r = backup_copy("h", "1", data() / "h" / "1" / "missing.docx", clock);
    ASSERT_FALSE(r);
    // The message names the full destination. What follows the colon comes from the system, so the
    // test compares the beginning alone.
    EXPECT_EQ(
        r.error().text.rfind(
            "cannot copy to " + (data() / "backups" / "h" / "1").string() + "/2024-01-02 09h0507 missing.docx: ", 0),
        0u)
        << r.error().text;

    // A regular file takes the place of the host's folder, so the folder below it cannot be made.
    // The error names the folder that was wanted, not the level that stood in the way.
    kt::write_file(data() / "backups" / "h2", "a file where a folder should be");
    kt::write_file(data() / "h2" / "1" / "a.docx", "x");
    r = backup_copy("h2", "1", data() / "h2" / "1" / "a.docx", clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("cannot create " + (data() / "backups" / "h2" / "1").string() + ": ", 0), 0u)
        << r.error().text;
}

// Links planted in the data folder lead nowhere: not at the working copy,
// not at its folder, not at any folder of the set-aside copies. Nothing is
// read through them, nothing written outside the data folder.
TEST_F(CacheFolders, LinksAtTheWorkingCopyOrItsFoldersAreRefused) {
    kt::FakeClock clock(local_time(2024, 1, 2, 9, 5, 7));
    const fs::path outside = home.root() / "outside";
    // The text serves as a tracer: any file under the data folder that holds it proves that a link
    // was read through.
    const std::string secret = "not for the backups";
    kt::write_file(outside / "secret.txt", secret);
    const fs::path elsewhere = home.root() / "elsewhere";
    const fs::path working_copy = data() / "h" / "1" / "secret.txt";
    struct Case {
        const char* what;
        fs::path link;  // planted, pointing outside
        fs::path target;
    } cases[] = {
        {"the working copy", working_copy, outside / "secret.txt"},
        {"the working copy's folder", data() / "h" / "1", outside},
        {"the backups folder", data() / "backups", elsewhere},
        {"the host's backups folder", data() / "backups" / "h", elsewhere},
        {"the file's backups folder", data() / "backups" / "h" / "1", elsewhere},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty data folder, so a link left by the previous case cannot
        // be the reason for a refusal.
        fs::remove_all(data());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // In the first two cases the link is the working copy or its folder, and a document
        // written beforehand would occupy its place. In the backup cases the document has to
        // exist, or the copy would fail for want of a source.
        if (!path_within(working_copy, c.link)) kt::write_file(working_copy, "doc");
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(c.target, c.link);
        auto r = backup_copy("h", "1", working_copy, clock);
        EXPECT_FALSE(r) << c.what << ": copied to " << (r ? r->string() : "");
        // This covers the three backup cases, whose links point here. The first two point at the
        // secret's folder, and the scan below looks for copies made from there.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what << ": written outside the data folder";
        std::error_code ec;
        // is_regular_file follows links, so the planted link would itself appear to hold the
        // secret; leaving out symlinks restricts the scan to real copies. The error code keeps the
        // walk from throwing.
        for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && !it->is_symlink()) {
                EXPECT_NE(kt::read_file(it->path()), secret) << c.what << ": " << it->path();
            }
        EXPECT_EQ(kt::read_file(outside / "secret.txt"), secret) << c.what;
    }
    // A download into a linked file folder would land outside too.
    fs::remove_all(data());
    fs::create_directories(data() / "h");
    fs::create_directory_symlink(elsewhere, data() / "h" / "1");
    auto path = cache_file_path("h", "1", "a.docx");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text.rfind("cannot create " + (data() / "h" / "1").string() + ": ", 0), 0u)
        << path.error().text;
}

// A folder made beforehand by another user at any level below the data
// folder would let its owner swap the working copy, or a set-aside copy,
// inside it: each level must be the user's own, as the data folder is.
TEST_F(CacheFolders, FoldersOfAnotherUserBelowTheDataFolderAreRefused) {
    // Changing the owner of a folder needs root, so for other users the test is skipped and not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "cannot give a folder away here";
    kt::FakeClock clock(local_time(2024, 1, 2, 9, 5, 7));
    const fs::path working_copy = data() / "h" / "1" / "a.docx";
    const fs::path backups = data() / "backups" / "h" / "1";
    const fs::path cases[] = {data() / "h", data() / "h" / "1", data() / "backups", data() / "backups" / "h", backups};
    for (const auto& planted : cases) {
        SCOPED_TRACE(planted.string());
        fs::remove_all(data());
        // Makes the data folder anew under the current user, so that the planted level is the one
        // thing wrong.
        ASSERT_TRUE(data_dir());
        // No document is written where it would lie inside the planted folder, because the last
        // check takes an empty folder as proof that nothing was put there.
        if (!path_within(working_copy, planted)) kt::write_file(working_copy, "doc");
        ASSERT_TRUE(kt::hand_to_another_user(planted));
        const std::string refusal = planted.string() + " is not a folder of this user";
        // A foreign folder on the way to the working copy already stops cache_file_path. One among
        // the backups leaves that call working and stops backup_copy. Both errors name the deepest
        // folder wanted first and then the level that was refused.
        if (path_within(working_copy, planted)) {
            auto path = cache_file_path("h", "1", "a.docx");
            ASSERT_FALSE(path) << "the copy would go to " << path->string();
            EXPECT_EQ(path.error().text, "cannot create " + working_copy.parent_path().string() + ": " + refusal);
        } else {
            ASSERT_TRUE(cache_file_path("h", "1", "a.docx"));
            auto copy = backup_copy("h", "1", working_copy, clock);
            ASSERT_FALSE(copy) << "set aside in " << copy->string();
            EXPECT_EQ(copy.error().text, "cannot create " + backups.string() + ": " + refusal);
        }
        EXPECT_TRUE(fs::is_empty(planted)) << "nothing written into it";
    }
}

// Opens the file under the id "new" while an identical copy may lie under another id of the same
// host. The tests differ in what they plant there and in the hash they pass.
class Adopt : public CacheFolders {
protected:
    const std::string content = "the server's content";
    // Computed from the member above. Members are initialised in the order of declaration, so the
    // two must not be swapped.
    const std::string hash = md5_of(content);
    fs::path target() const { return data() / "h.example" / "new" / "a.docx"; }
    // The server's length is that of the content, so a planted copy of another size has to be
    // rejected for its size.
    std::optional<fs::path> adopt(std::string_view server_hash) {
        return adopt_cached_copy("h.example", "new", "a.docx", content.size(), server_hash);
    }
};

TEST_F(Adopt, MalformedServerHashOrEmptyFileTouchNothing) {
    // The cases are no digits, 31 digits, 31 digits and a letter outside the hexadecimal range,
    // and 33 digits. The form of the hash is checked before any path is touched.
    const std::string cases[] = {"", hash.substr(0, 31), hash.substr(0, 31) + "g", hash + "0"};
    for (const auto& h : cases) EXPECT_EQ(adopt(h), std::nullopt) << h;
    EXPECT_EQ(adopt_cached_copy("h.example", "new", "a.docx", 0, hash), std::nullopt);
    EXPECT_FALSE(fs::exists(data())) << "not even the data folder is created";
}

TEST_F(Adopt, TakesOverAnIdenticalCopyWhateverTheHashCase) {
    kt::write_file(data() / "h.example" / "old" / "a.docx", content);
    // An outdated marker lies beside the copy. It neither prevents the take-over nor travels
    // along, since the content itself is what gets compared.
    kt::write_file(data() / "h.example" / "old" / ".kestro-synced", "stale");

    auto got = adopt("  " + upper(hash) + "\n");
    ASSERT_EQ(got, target());
    EXPECT_EQ(kt::read_file(target()), content);
    // The marker records the hash trimmed and in lower case, although it was passed in upper case
    // with white space around it.
    EXPECT_EQ(kt::read_file(target().parent_path() / ".kestro-synced"), hash);
    // The document was moved, not copied. The old marker does not count as content worth keeping,
    // so the folder goes together with it.
    EXPECT_FALSE(fs::exists(data() / "h.example" / "old")) << "the emptied folder goes";
    const auto line = last_line_with(log, "is already in the cache");
    EXPECT_NE(
        line.find("[CACHE] a.docx is already in the cache (" + (data() / "h.example" / "old" / "a.docx").string() +
                  ") — identical to the server's version, not downloading it again"),
        std::string::npos)
        << line;
}

TEST_F(Adopt, LeavesEveryCopyThatDoesNotQualify) {
    struct Case {
        const char* what;
        // Receives the folder of the id "old" and plants one obstacle there. The helper may also
        // write outside the data folder, as the link cases do.
        std::function<void(const fs::path& folder)> make;
    };
    // Each copy is spoiled in one respect and otherwise fits, so each row tests one condition. The
    // row with "x" characters keeps the right length, which leaves the hash to reject it.
    std::vector<Case> cases = {
        {"length differs", [&](const fs::path& f) { kt::write_file(f / "a.docx", content + "!"); }},
        {"content differs", [&](const fs::path& f) { kt::write_file(f / "a.docx", std::string(content.size(), 'x')); }},
        {"other name", [&](const fs::path& f) { kt::write_file(f / "b.docx", content); }},
        {"a registry entry works there",
         [&](const fs::path& f) {
             kt::write_file(f / "a.docx", content);
             // The entry's path lies in a subfolder and names another document. A session anywhere
             // inside the folder therefore protects the copy; the paths need not be equal.
             save_persisted_session("old", "https://h.example", true, f / "sub" / "x.docx", "x.docx", "7",
                                    std::nullopt);
         }},
        {"the copy is a link",
         [&](const fs::path& f) {
             // The content behind the link is identical, so the link is the sole reason to leave
             // it alone. Taken over, the working copy would still be a file that lies outside the
             // data folder.
             kt::write_file(home.root() / "elsewhere" / "a.docx", content);
             fs::create_directories(f);
             fs::create_symlink(home.root() / "elsewhere" / "a.docx", f / "a.docx");
         }},
        {"the folder is a link",
         [&](const fs::path& f) {
             kt::write_file(home.root() / "elsewhere" / "a.docx", content);
             fs::create_directories(f.parent_path());
             fs::create_directory_symlink(home.root() / "elsewhere", f);
         }},
    };
    // Its owner could change the copy once it is taken over.
    if (::geteuid() == 0) {
        // The cases with a foreign owner are added for root alone, as giving a folder away needs
        // those rights.
        cases.push_back({"the folder is another user's", [&](const fs::path& f) {
                             kt::write_file(f / "a.docx", content);
                             kt::hand_to_another_user(f);
                         }});
        cases.push_back({"the host folder is another user's", [&](const fs::path& f) {
                             kt::write_file(f / "a.docx", content);
                             kt::hand_to_another_user(f.parent_path());
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.root() / "elsewhere");
        fs::remove_all(data());
        c.make(data() / "h.example" / "old");
        // Taken after the obstacle is planted and over the whole home, so a change to the files
        // behind the links would show as well as one in the cache.
        const auto before = tree(home.root());
        EXPECT_EQ(adopt(hash), std::nullopt);
        auto after = tree(home.root());
        // Only the empty target folder of the data folder may appear.
        std::erase(after, "data/Kestro Vadu/h.example/new");
        EXPECT_EQ(after, before);
    }
}

TEST_F(Adopt, DoesNothingWhenTheTargetExistsOrTheRegistryIsUnreadable) {
    kt::write_file(data() / "h.example" / "old" / "a.docx", content);
    // A file at the target may hold the user's own edits, so it wins over any identical copy
    // elsewhere.
    kt::write_file(target(), "mine");
    EXPECT_EQ(adopt(hash), std::nullopt);
    EXPECT_EQ(kt::read_file(target()), "mine");
    // With the target gone, the unreadable registry is the one remaining reason for the next
    // refusal.
    fs::remove(target());

    // A folder in the registry's place makes reading it fail even for root, whom file permissions
    // would not stop. Without the registry it is unknown which copies are in use, so none may be
    // taken.
    fs::create_directories(data() / "active_sessions.json" / "x");
    EXPECT_EQ(adopt(hash), std::nullopt);
    EXPECT_TRUE(fs::exists(data() / "h.example" / "old" / "a.docx"));
}

TEST_F(Adopt, OfTwoIdenticalCopiesOneIsTakenAndTheOtherStays) {
    kt::write_file(data() / "h.example" / "old1" / "a.docx", content);
    kt::write_file(data() / "h.example" / "old2" / "a.docx", content);
    kt::write_file(data() / "h.example" / "old2" / "notes.txt", "kept");
    ASSERT_EQ(adopt(hash), target());
    // The order in which a directory is listed is not specified, so either copy may be taken. The
    // test asks that exactly one is left and not which one.
    const bool first_left = fs::exists(data() / "h.example" / "old1" / "a.docx");
    const bool second_left = fs::exists(data() / "h.example" / "old2" / "a.docx");
    EXPECT_NE(first_left, second_left);
    // This holds for both outcomes: if the copy in old2 was the one taken, the notes keep its
    // folder from being removed.
    EXPECT_EQ(kt::read_file(data() / "h.example" / "old2" / "notes.txt"), "kept") << "a folder with more stays";
}

TEST_F(CacheFolders, CleanCacheRemovesTheFolderButNeverFollowsLinks) {
    kt::write_file(data() / "h" / "1" / "a.docx", "x");
    kt::write_file(home.root() / "outside" / "keep.txt", "mine");
    // The link sits inside the folder to be removed. Deleting must unlink it and not descend into
    // the folder it points to.
    fs::create_directory_symlink(home.root() / "outside", data() / "h" / "1" / "link");
    clean_cache("h", "1");
    EXPECT_FALSE(fs::exists(data() / "h" / "1"));
    EXPECT_TRUE(fs::exists(data() / "h"));
    EXPECT_EQ(kt::read_file(home.root() / "outside" / "keep.txt"), "mine");

    // The cache folder itself a link to a folder elsewhere: only the link goes.
    fs::create_directory_symlink(home.root() / "outside", data() / "h" / "2");
    clean_cache("h", "2");
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
    // removed link from one whose target has gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "h" / "2")));
    EXPECT_EQ(kt::read_file(home.root() / "outside" / "keep.txt"), "mine");

    clean_cache("h", "3");  // missing: nothing happens
    EXPECT_FALSE(log.contains("Failed to clean cache"));
}

TEST_F(CacheFolders, LeftoverCacheIsKeptWhileSomethingStillWorksThere) {
    const fs::path folder = data() / "h.example" / "1";
    const fs::path file = folder / "a.docx";
    kt::write_file(file, "x");

    // The "." in the middle makes the path differ as text from the folder, so the comparison has
    // to work on normalised paths.
    const std::vector<fs::path> live{data() / "h.example" / "1" / "." / "a.docx"};
    EXPECT_FALSE(clean_leftover_cache("h.example", "1", live));
    EXPECT_TRUE(log.contains("[CACHE] Keeping " + folder.string() + " — a live session works there"));

    // No live session is passed in the next call, so the saved entry alone has to keep the folder.
    save_persisted_session("1", "https://h.example", true, file, "a.docx", "7", std::nullopt);
    EXPECT_FALSE(clean_leftover_cache("h.example", "1", {}));
    EXPECT_TRUE(
        log.contains("[CACHE] Keeping " + folder.string() + " — it still holds an edit waiting for the server"));
    EXPECT_TRUE(fs::exists(file));

    remove_persisted_session("h.example", "1");
    // The registry is a regular file by now and create_directories cannot replace one, so it has
    // to go first.
    fs::remove(data() / "active_sessions.json");
    fs::create_directories(data() / "active_sessions.json" / "x");
    // A registry that cannot be read may hold an unsent edit, so the folder is kept as if it did.
    EXPECT_FALSE(clean_leftover_cache("h.example", "1", {})) << "unreadable registry";
    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(data() / "active_sessions.json");

    // A live session in a folder whose name merely starts the same does not count.
    const std::vector<fs::path> neighbour{data() / "h.example" / "10" / "a.docx"};
    // The ids 1 and 10 share their first character, so a comparison of path texts by prefix would
    // keep the folder by mistake; whole path components have to match.
    EXPECT_TRUE(clean_leftover_cache("h.example", "1", neighbour));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(clean_leftover_cache("h.example", "1", {})) << "a missing folder counts as cleaned";
}

}  // namespace
}  // namespace kestro_vadu::cache
