// The start-up cleanup of cache folders and set-aside copies.
#include "cache/cleanup.h"

#include <gtest/gtest.h>

#include "cache/registry.h"
#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;
using std::chrono::hours;
using std::chrono::seconds;

// A product such as 8 * kDay stays in hours and converts without loss to the seconds the helpers
// take: 8 days arrive as 691'200 seconds.
constexpr auto kDay = hours(24);

// Each test builds host/file-id folders below data(), sets their ages, runs startup_cleanup and
// then checks the disk and the log. Ages have to be set last and from the inside out, because
// creating or removing an entry renews the write time of the folder that holds it.
class StartupCleanup : public ::testing::Test {
protected:
    kt::TempHome home;
    kt::LogCapture log;
    // Ages are counted back from this clock and the cleanup is handed the same one, so a case
    // lying exactly on a limit is measured from the same time on both sides.
    kt::FakeClock clock{std::chrono::system_clock::now()};

    fs::path data() const { return home.data_folder(); }
    // A file-id folder holding one file, last written the given time ago.
    fs::path cache_folder(const std::string& host, const std::string& id, std::chrono::seconds age) {
        const fs::path folder = data() / host / id;
        kt::write_file(folder / "doc.docx", "x");
        // Only the folder is aged; doc.docx keeps its fresh write time. A folder removed in these
        // tests therefore shows that its own time decides, not that of the file in it.
        kt::set_age(folder, age, clock.now());
        return folder;
    }
    void age(const fs::path& p, std::chrono::seconds a) { kt::set_age(p, a, clock.now()); }
};

// The limit is 7 * 86'400 = 604'800 seconds, and that exact age still counts as recent; one second
// more makes the file older.
TEST(OlderThanAWeek, CountsOnlyWhatLiesStrictlyMoreThanAWeekBack) {
    kt::TempDir dir;
    const fs::path p = dir.path() / "f";
    kt::write_file(p, "x");
    // Read once and used both for setting the age and for the comparison, otherwise time passing
    // between the two would tip the 604'800 case over the limit.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::chrono::seconds age;
        bool older;
    };
    const Case cases[] = {
        {seconds(604'801), true}, {seconds(604'800), false}, {seconds(604'799), false},
        {seconds(0), false},      {seconds(-3600), false},  // last written after now
        {hours(24 * 365), true},
    };
    for (const auto& c : cases) {
        kt::set_age(p, c.age, now);
        EXPECT_EQ(older_than_a_week(now, p), c.older) << c.age.count();
    }
    // A path whose time cannot be read is reported as not old, so a failed lookup never leads to a
    // deletion.
    EXPECT_FALSE(older_than_a_week(now, dir.path() / "missing"));
}

// Without any registry file old folders are removed, as the next test shows, so the cleanup has to
// tell a lost registry from one that never existed. The order matters: take_stale_sessions meets
// the broken file first, and startup_cleanup then has to hold back.
TEST_F(StartupCleanup, AfterTheRegistryWasSetAsideNoCacheFolderIsTaken) {
    // The lost registry may have named any of these folders, with edits in
    // them that never reached the server.
    const auto old_one = cache_folder("h.example", "old", 8 * kDay);
    age(data() / "h.example", 30 * kDay);
    // The JSON breaks off after "file_id":, so it cannot be parsed, although its text still names
    // the folder made above.
    kt::write_file(data() / "active_sessions.json", "{\"h.example|old\": {\"file_id\": ");

    // The empty result looks the same as having no stale sessions, so the list passed on to the
    // cleanup cannot carry the warning.
    EXPECT_TRUE(take_stale_sessions(clock).empty());
    startup_cleanup({}, clock);

    EXPECT_TRUE(fs::exists(old_one / "doc.docx"));
    EXPECT_TRUE(log.contains("[CACHE] Startup cleanup skipped"));
    EXPECT_FALSE(log.contains("orphaned"));
}

TEST_F(StartupCleanup, RemovesFoldersUnusedForMoreThanAWeek) {
    const auto old_one = cache_folder("h.example", "old", 8 * kDay);
    const auto recent = cache_folder("h.example", "recent", 6 * kDay);
    const auto other_host_old = cache_folder("other.example", "old", 8 * kDay);
    // Both host folders are themselves past the week, so their age alone would not protect them.
    age(data() / "h.example", 30 * kDay);
    age(data() / "other.example", 30 * kDay);

    startup_cleanup({}, clock);

    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_TRUE(fs::exists(recent / "doc.docx"));
    EXPECT_FALSE(fs::exists(other_host_old));
    // Emptied in this run, the host folder was just written to: it stays.
    EXPECT_TRUE(fs::is_directory(data() / "other.example"));
    // The two are h.example/old and other.example/old; the folder of 6 days is below the limit.
    EXPECT_TRUE(log.contains("[CACHE] Startup cleanup: removed 2 orphaned entries"));
}

// Two separate sources protect a folder here: reg is named only by the registry, stale only by the
// list handed to the cleanup. Both are 30 days old and would go otherwise.
TEST_F(StartupCleanup, KeepsFoldersOfRegistryEntriesAndStaleSessions) {
    const auto registered = cache_folder("h.example", "reg", 30 * kDay);
    const auto stale = cache_folder("h.example", "stale", 30 * kDay);
    save_persisted_session("reg", "https://h.example", true, registered / "doc.docx", "doc.docx", "7", std::nullopt,
                           clock);
    // Aged again after the save, so that the folder is old whatever the save touched.
    age(registered, 30 * kDay);
    age(data() / "h.example", 30 * kDay);

    // The list holds document paths, not folders; the cleanup has to protect the file-id folder
    // around the document, here h.example/stale.
    const std::vector<fs::path> stale_paths{data() / "h.example" / "stale" / "doc.docx"};
    startup_cleanup(stale_paths, clock);

    EXPECT_TRUE(fs::exists(registered / "doc.docx"));
    EXPECT_TRUE(fs::exists(stale / "doc.docx"));
    EXPECT_FALSE(log.contains("Startup cleanup: removed"));
}

// A host folder goes only when it is both empty and more than a week old: 8 days and empty goes, 1
// day and empty stays, 30 days with a file in it stays.
TEST_F(StartupCleanup, RemovesAnOldHostFolderWithNothingInUse) {
    fs::create_directories(data() / "empty.example");
    age(data() / "empty.example", 8 * kDay);
    fs::create_directories(data() / "young.example");
    age(data() / "young.example", 1 * kDay);
    kt::write_file(data() / "file.example" / "stray.txt", "x");
    age(data() / "file.example", 30 * kDay);

    startup_cleanup({}, clock);

    EXPECT_FALSE(fs::exists(data() / "empty.example"));
    EXPECT_TRUE(fs::exists(data() / "young.example"));
    EXPECT_TRUE(fs::exists(data() / "file.example" / "stray.txt")) << "a file marks its host folder as in use";
    EXPECT_FALSE(log.contains("Startup cleanup: removed")) << "host folders are not counted";
}

// BACKUPS is kept although the copies in the other tests lie under backups, so the reserved name
// is matched without regard to case. Everything here is a year old, which leaves the name or the
// kind of entry as the only protection.
TEST_F(StartupCleanup, NeverTakesReservedFoldersOrLinksForHostFolders) {
    for (const char* name : {"BACKUPS", "Logs", "Dumps", "updates", "Temp"}) {
        cache_folder(name, "sub", 365 * kDay);
        age(data() / name, 365 * kDay);
    }
    const fs::path outside = home.root() / "outside";
    kt::write_file(outside / "old" / "keep.txt", "mine");
    age(outside / "old", 365 * kDay);
    age(outside, 365 * kDay);
    // If the link were taken for a host folder, outside/old would look like an expired cache
    // folder and the user's file would be deleted through it.
    fs::create_directory_symlink(outside, data() / "linked.example");
    // A link inside a host folder is not a cache folder either.
    kt::write_file(home.root() / "outside2" / "keep.txt", "mine");
    age(home.root() / "outside2", 365 * kDay);
    fs::create_directories(data() / "h.example");
    fs::create_directory_symlink(home.root() / "outside2", data() / "h.example" / "link");
    age(data() / "h.example", 365 * kDay);
    // An empty JSON object keeps the registry readable; a broken one would stop the cleanup and
    // the checks below would pass without testing anything.
    for (const char* f : {"active_sessions.json", "settings.json", "last_identity.json"}) {
        kt::write_file(data() / f, "{}");
        age(data() / f, 365 * kDay);
    }

    startup_cleanup({}, clock);

    for (const char* name : {"BACKUPS", "Logs", "Dumps", "updates", "Temp"})
        EXPECT_TRUE(fs::exists(data() / name / "sub" / "doc.docx")) << name;
    EXPECT_EQ(kt::read_file(outside / "old" / "keep.txt"), "mine");
    EXPECT_EQ(kt::read_file(home.root() / "outside2" / "keep.txt"), "mine");
    // symlink_status looks at the link itself, while a plain exists would follow it and report on
    // outside2.
    EXPECT_TRUE(fs::exists(fs::symlink_status(data() / "h.example" / "link")));
    for (const char* f : {"active_sessions.json", "settings.json", "last_identity.json"})
        EXPECT_TRUE(fs::exists(data() / f)) << f;
}

// The year-old copy is far past its 30 days as well, so its survival shows that the pass over
// set-aside copies stops too, not just the one over cache folders.
TEST_F(StartupCleanup, AnUnreadableRegistryStopsEverything) {
    const auto ancient = cache_folder("h.example", "ancient", 365 * kDay);
    age(data() / "h.example", 365 * kDay);
    kt::write_file(data() / "backups" / "h.example" / "1" / "2020-01-01 00h0000 a.docx", "x");
    age(data() / "backups" / "h.example" / "1" / "2020-01-01 00h0000 a.docx", 365 * kDay);
    // A folder in the registry's place makes reading fail, which is different from the file being
    // absent.
    fs::create_directories(data() / "active_sessions.json" / "x");

    startup_cleanup({}, clock);

    EXPECT_TRUE(fs::exists(ancient / "doc.docx"));
    EXPECT_TRUE(fs::exists(data() / "backups" / "h.example" / "1" / "2020-01-01 00h0000 a.docx"));
}

TEST_F(StartupCleanup, AnUnreadableDataFolderIsReportedOnce) {
    // A file in the place of the data folder.
    kt::write_file(data(), "not a folder");
    startup_cleanup({}, clock);
    // Counted, not just searched for, since cache folders and set-aside copies both lie below this
    // path and could each report it.
    EXPECT_EQ(log.count("[CACHE] Cannot read cache directory " + data().string() + ": "), 1u);
    EXPECT_EQ(kt::read_file(data()), "not a folder");
}

// Thirty days are 2'592'000 seconds, and a copy of exactly that age is kept. The first run removes
// a, d and e, hence the count of 3; folder 2 is left empty and goes, while 1 and 3 still hold
// something.
TEST_F(StartupCleanup, DeletesSetAsideCopiesAfterThirtyDays) {
    const fs::path one = data() / "backups" / "h.example" / "1";
    const fs::path two = data() / "backups" / "h.example" / "2";
    const fs::path three = data() / "backups" / "other.example" / "3";
    struct Copy {
        fs::path path;
        std::chrono::seconds age;
        bool kept;
    };
    const Copy copies[] = {
        {one / "a 31 days.docx", 31 * kDay, false},   {one / "b exactly 30 days.docx", seconds(2'592'000), true},
        {one / "c 29 days.docx", 29 * kDay, true},    {two / "d 31 days.docx", 31 * kDay, false},
        {three / "e 40 days.docx", 40 * kDay, false}, {three / "f in the future.docx", -kDay, true},
    };
    for (const auto& c : copies) kt::write_file(c.path, "x");
    for (const auto& c : copies) age(c.path, c.age);
    // A folder among the copies is never deleted as a copy.
    fs::create_directories(three / "sub" / "x");
    // Old enough to expire, so only its being a folder keeps it.
    age(three / "sub", 365 * kDay);

    startup_cleanup({}, clock);

    for (const auto& c : copies) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
    EXPECT_FALSE(fs::exists(two)) << "emptied file-id folder goes";
    EXPECT_TRUE(fs::exists(three / "sub" / "x"));
    EXPECT_TRUE(log.contains("[CACHE] Startup cleanup: removed 3 expired set-aside copies"));

    // The second run starts with g.docx as the only copy left for h.example. Deleting it empties
    // folder 1 and then the host folder, and both go in the same run, unlike a cache host folder
    // that has just been emptied.
    fs::remove(one / "b exactly 30 days.docx");
    fs::remove(one / "c 29 days.docx");
    fs::remove_all(three);
    kt::write_file(one / "g.docx", "x");
    age(one / "g.docx", 31 * kDay);
    startup_cleanup({}, clock);
    EXPECT_FALSE(fs::exists(data() / "backups" / "h.example")) << "emptied host folder goes";
}

}  // namespace
}  // namespace kestro_vadu::cache
