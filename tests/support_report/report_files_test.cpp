/*
 * Checks which dumps and log files are picked from the data folder, in what order, and which dumps
 * get deleted. Each test has its own temporary home and fake clock: it writes files whose
 * modification time is set relative to that clock, calls the function under test and compares
 * names. The prune tests read their result through pending_dumps, so they depend on its order and
 * filter too. Where files share a time, the expected order is taken from the folder listing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support_report/report_files.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// The names as the file system lists the folder, so that tie-breaks can be
// checked against the listing's own order.
std::vector<std::string> listing_order(const fs::path& dir, std::string_view extension) {
    std::vector<std::string> out;
    // The iteration order of directory_iterator is unspecified, so the tests read it at run time;
    // this counts on an unchanged folder being listed the same way twice.
    for (const auto& e : fs::directory_iterator(dir))
        if (has_extension(e.path().filename().string(), extension)) out.push_back(e.path().filename().string());
    return out;
}

TEST(ReportFiles, ExtensionIsTheTextAfterTheLastDotComparedExactly) {
    struct Case {
        const char* name;
        bool is_dump;
    };
    // A name counts when something stands before its last dot: in "..dmp" that is another dot, in
    // ".dmp" nothing. Letter case, a trailing blank and a further ending such as ".gz" all matter.
    const Case cases[] = {
        {"a.dmp", true},
        {"a.b.dmp", true},
        {"..dmp", true},
        {".dmp", false},
        {"a.DMP", false},
        {"a.Dmp", false},
        {"a.dmp.gz", false},
        {"dmp", false},
        {"a.", false},
        {"a.dmp ", false},
        {"kestro-edit-2025-01-31_14-05-09-123456789.dmp", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_extension(c.name, "dmp"), c.is_dump) << c.name;
}

class DataFolder : public ::testing::Test {
protected:
    fs::path data() const { return home_.data_folder(); }
    fs::path dumps() const { return data() / "Dumps"; }
    fs::path logs() const { return data() / "logs"; }

    // A dump written `age` before the clock's present.
    fs::path dump(const std::string& name, std::chrono::nanoseconds age) {
        fs::path p = dumps() / name;
        write_file(p, "MDMP");
        // Must follow the write, which would otherwise stamp the file with the real time. The
        // clock's system time is converted because last_write_time takes file_clock; a negative
        // age dates the dump in the future.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(clock_.now()) - age);
        return p;
    }

    testing::TempHome home_;
    testing::FakeClock clock_;
};

TEST_F(DataFolder, PendingDumpsCreatesTheMissingFoldersAndFindsNothing) {
    // The folder must be missing here, or the mode checked below would not be the one
    // pending_dumps gives it.
    ASSERT_FALSE(fs::exists(data()));
    EXPECT_TRUE(pending_dumps().empty());
    EXPECT_TRUE(fs::is_directory(dumps()));
    struct stat st {};
    ASSERT_EQ(::stat(dumps().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "dumps hold the agent's memory";

    prune_old_dumps(clock_);
    EXPECT_TRUE(fs::is_empty(dumps()));
}

TEST_F(DataFolder, PendingDumpsAreOldestFirstAndOnlyNamesWithTheDumpExtension) {
    dump("new.dmp", 1h);
    dump("old.dmp", 3h);
    dump("mid.b.dmp", 2h);
    // At five hours these would sort to the front if their names were let through.
    for (const char* other : {"x.DMP", "y.dmp.gz", ".dmp", "plain"}) dump(other, 5h);
    fs::create_directories(dumps() / "folder.dmp");
    fs::last_write_time(dumps() / "folder.dmp", std::chrono::file_clock::from_sys(clock_.now()) - 4h);

    // By age: 4h, 3h, 2h, 1h. The folder is listed as well, since the name alone decides.
    EXPECT_EQ(names(pending_dumps()), (std::vector<std::string>{"folder.dmp", "old.dmp", "mid.b.dmp", "new.dmp"}));
}

TEST_F(DataFolder, DumpsOfEqualTimeKeepTheListingOrder) {
    for (const char* n : {"a.dmp", "b.dmp", "c.dmp", "d.dmp"}) dump(n, 1h);
    EXPECT_EQ(names(pending_dumps()), listing_order(dumps(), "dmp"));
}

TEST_F(DataFolder, PruneKeepsTheTenNewest) {
    struct Case {
        int dumps;
        int deleted;
    };
    for (const auto& c : {Case{10, 0}, Case{11, 1}, Case{25, 15}}) {
        fs::remove_all(dumps());
        std::vector<std::string> expected_left;
        for (int i = 0; i < c.dumps; ++i) {
            // Dump 0 is the oldest.
            const std::string name = "d" + std::to_string(100 + i) + ".dmp";
            // Ages run from c.dumps minutes down to one, far below the age limit, so the count
            // alone decides. With 25 dumps, d100 to d114 go and d115 to d124 stay.
            dump(name, std::chrono::minutes(c.dumps - i));
            if (i >= c.deleted) expected_left.push_back(name);
        }
        prune_old_dumps(clock_);
        EXPECT_EQ(names(pending_dumps()), expected_left) << c.dumps << " dumps";
    }
}

TEST_F(DataFolder, PruneDeletesDumpsStrictlyOlderThanSevenDays) {
    // Nanoseconds let a dump be dated just 100 ns past the limit. Five dumps stay below the kept
    // ten, so age alone decides here.
    const auto limit = std::chrono::nanoseconds(kMaxDumpAge);
    dump("exactly.dmp", limit);
    dump("older.dmp", limit + 100ns);
    dump("week-and-a-day.dmp", limit + 24h);
    dump("fresh.dmp", 1s);
    dump("future.dmp", -1h);
    prune_old_dumps(clock_);
    EXPECT_EQ(names(pending_dumps()), (std::vector<std::string>{"exactly.dmp", "fresh.dmp", "future.dmp"}));
}

TEST_F(DataFolder, FutureDumpSurvivesAsTheNewestOfTheCount) {
    dump("future.dmp", -24h);
    // These are 20 down to 10 hours old, making twelve dumps with the future one. Two must go: d10
    // at 20h and d11 at 19h.
    for (int i = 0; i < 11; ++i) dump("d" + std::to_string(10 + i) + ".dmp", std::chrono::hours(20 - i));
    prune_old_dumps(clock_);
    auto left = names(pending_dumps());
    ASSERT_EQ(left.size(), kKeptDumps);
    EXPECT_EQ(left.back(), "future.dmp");
    EXPECT_EQ(left.front(), "d12.dmp") << "the two oldest went";
}

TEST_F(DataFolder, PruneCountsDumpsOfEqualTimeInListingOrder) {
    for (int i = 0; i < 12; ++i) dump("same" + std::to_string(i) + ".dmp", 1h);
    const auto listed = listing_order(dumps(), "dmp");
    prune_old_dumps(clock_);
    // Twelve less the ten kept leaves two to delete, taken from the front of the listing.
    EXPECT_EQ(names(pending_dumps()), std::vector<std::string>(listed.begin() + 2, listed.end()));
}

TEST_F(DataFolder, NewestLogFileIsTheLastWrittenAndTheFirstListedAmongEqualTimes) {
    EXPECT_EQ(newest_log_file(), std::nullopt) << "no logs folder";
    EXPECT_FALSE(fs::exists(logs())) << "the logs folder is not created";

    const auto now = std::chrono::file_clock::from_sys(clock_.now());
    auto log = [&](const std::string& name, std::chrono::seconds age) {
        write_file(logs() / name, "line\n");
        fs::last_write_time(logs() / name, now - age);
    };
    log("kestro-edit-2025-01-30.log", 3600s);
    // Newer than the .log file, but its extension differs in case, so the hour-old file wins.
    log("kestro-edit-2025-01-31.LOG", 0s);
    log("notes.txt", 0s);
    EXPECT_EQ(names({*newest_log_file()}), std::vector<std::string>{"kestro-edit-2025-01-30.log"});

    log("a.log", 60s);
    log("b.log", 60s);
    log("c.log", 60s);
    const auto listed = listing_order(logs(), "log");
    std::string first_of_newest;
    for (const auto& n : listed)
        if (n != "kestro-edit-2025-01-30.log") {
            first_of_newest = n;
            break;
        }
    EXPECT_EQ(newest_log_file()->filename().string(), first_of_newest);
}

TEST_F(DataFolder, ReportFilesAreTheLogsInListingOrderThenTheRegistry) {
    EXPECT_TRUE(report_files().empty());

    write_file(data() / "active_sessions.json", "{}");
    EXPECT_EQ(report_files(), std::vector<fs::path>{data() / "active_sessions.json"});

    for (const char* n : {"kestro-edit-2025-01-30.log", "kestro-edit-2025-01-31.log", "x.Log", ".log", "y.log.gz"})
        write_file(logs() / n, "line\n");
    std::vector<std::string> expected = listing_order(logs(), "log");
    expected.push_back("active_sessions.json");
    EXPECT_EQ(names(report_files()), expected);
    // listing_order relies on has_extension itself, so the fixed count guards against both going
    // wrong together: two logs and the registry.
    EXPECT_EQ(expected.size(), 3u);
}

TEST_F(DataFolder, RegistryIsSentOnlyWhenItsPathResolves) {
    fs::create_directories(data());
    fs::create_symlink(data() / "gone.json", data() / "active_sessions.json");
    EXPECT_TRUE(report_files().empty());
}

TEST_F(DataFolder, RemoveFileQuietlyDeletesFilesAndLeavesFolders) {
    auto file = dump("a.dmp", 1s);
    fs::create_directories(dumps() / "folder.dmp");
    remove_file_quietly(file);
    // An empty folder is something std::filesystem::remove would delete, so it has to be told
    // apart from a file. The missing path after it must pass without an exception.
    remove_file_quietly(dumps() / "folder.dmp");
    remove_file_quietly(dumps() / "missing.dmp");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(dumps() / "folder.dmp"));
}

}  // namespace
}  // namespace kestro_vadu::support_report
