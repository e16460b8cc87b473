/*
 * Sends crash dumps to a fake support server and checks what arrived, which files remain on disk
 * and what was logged. The earlier tests call the upload directly with a list of dumps and an
 * optional log. The later ones start it through the automatic check, which works in the app's
 * tasks, so finish_tasks() must come before the results are looked at. Both routes need the cached
 * identity that SetUp writes, and server failures have to be arranged before the run starts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache/local_files.h"
#include "i18n/i18n.h"
#include "support/fake_application.h"
#include "support_report/crash_upload.h"
#include "support_report/report_files.h"
#include "support_report/support_fixture.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::write_file;
using namespace std::chrono_literals;

// Four folder levels: the platform, the identity's other two values joined as abc_42, the program,
// and a folder stamped day_month_year-hour_minute_second from the clock passed to the upload.
const std::string kPath = "files.example/abc_42/kestro-edit/crash-31_01_2025-14_05_09";

class CrashUpload : public testing::SupportFixture {
protected:
    // The language is pinned because a later test compares notification texts literally. The
    // identity must match the first two levels of kPath.
    void SetUp() override {
        i18n::set_current_language("en");
        cache::save_identity("files.example", "abc", "42");
    }
    fs::path dumps() const { return data() / "Dumps"; }
    // Dumps named in the order given, the first the oldest.
    std::vector<fs::path> make_dumps(std::initializer_list<const char*> names) {
        std::vector<fs::path> out;
        // Three names get ages of 3, 2 and 1 minutes, so modification times never tie and the last
        // dump is still a minute old.
        auto age = std::chrono::minutes(names.size());
        for (const char* n : names) {
            fs::path p = dumps() / n;
            // The name is part of the content, so an unpacked upload can be traced to the dump it
            // came from.
            write_file(p, std::string("MDMP") + n);
            testing::set_age(p, std::chrono::duration_cast<std::chrono::seconds>(age));
            age -= 1min;
            out.push_back(p);
        }
        return out;
    }
    fs::path make_log() {
        write_file(logs() / "kestro-edit-2025-01-31.log", "the crash day\n");
        return logs() / "kestro-edit-2025-01-31.log";
    }
    // Hands the list over as given, so a test can include entries that a folder scan might not
    // offer.
    base::Result<std::string> run(const std::vector<fs::path>& list, std::optional<fs::path> log) {
        return upload_crash_dumps(account(), list, log, clock_);
    }
    // Keyed by file name, so order is lost and two uploads of one name would show as one entry.
    // Checks on order or on the number of requests go to server_.uploads() directly.
    std::map<std::string, std::string> uploaded() const {
        std::map<std::string, std::string> out;
        for (const auto& u : server_.uploads()) out[u.file_name] = gunzip(u.content);
        return out;
    }
};

// The refused dump is the middle one, which shows that the run goes on to the next dump after a
// failure.
TEST_F(CrashUpload, SendsEachDumpAndTheLogAndDeletesOnlyTheDumpsTheServerTook) {
    auto list = make_dumps({"kestro-edit-1.dmp", "kestro-edit-2.dmp", "kestro-edit-3.dmp"});
    auto log = make_log();
    server_.fail_upload("kestro-edit-2.dmp.gz", 500);

    auto r = run(list, log);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, kPath);
    // Comparing the whole map also catches an upload that should not have happened.
    EXPECT_EQ(uploaded(), (std::map<std::string, std::string>{
                              {"kestro-edit-1.dmp.gz", "MDMPkestro-edit-1.dmp"},
                              {"kestro-edit-3.dmp.gz", "MDMPkestro-edit-3.dmp"},
                              {"kestro-edit-2025-01-31.log.gz", "the crash day\n"},
                          }));
    EXPECT_EQ(server_.uploads().back().file_name, "kestro-edit-2025-01-31.log.gz") << "the log goes last";
    EXPECT_EQ(server_.path_of(server_.uploads().front().folder_id), kPath);
    EXPECT_FALSE(fs::exists(list[0]));
    EXPECT_TRUE(fs::exists(list[1])) << "not accepted, so kept for the next run";
    EXPECT_FALSE(fs::exists(list[2]));
    EXPECT_TRUE(fs::exists(log)) << "the log is never deleted";
    // The compressed copies live in this folder only during the run; it must be gone afterwards
    // even though one upload failed.
    EXPECT_FALSE(fs::exists(user_temp() / "ro-dede-crash-report"));

    EXPECT_TRUE(
        log_.contains("INFO kestro_vadu_lib::support_report] [CRASH] Uploading 3 dump(s) for user abc on "
                      "platform files.example"));
    EXPECT_TRUE(
        log_.contains("WARN kestro_vadu_lib::support_report] [CRASH] Upload failed for kestro-edit-2.dmp.gz: "
                      "Upload failed (500 Internal Server Error)"));
    EXPECT_TRUE(log_.contains("[CRASH] Uploaded companion log kestro-edit-2025-01-31.log.gz"));
    EXPECT_TRUE(log_.contains("[CRASH] Crash report sent: 2 dump(s) → " + kPath));
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find(server_.password()), std::string::npos) << l;
}

// A run with no accepted dump is an error even when the log got through, so success cannot be read
// from the log's upload alone.
TEST_F(CrashUpload, WhenNoDumpGoesTheLogStillDoesAndEveryDumpStays) {
    auto list = make_dumps({"a.dmp", "b.dmp"});
    auto log = make_log();
    server_.fail_upload("a.dmp.gz", 503);
    server_.fail_upload("b.dmp.gz", 503);
    auto r = run(list, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "All dump uploads failed");
    EXPECT_EQ(uploaded().size(), 1u);
    EXPECT_TRUE(uploaded().count("kestro-edit-2025-01-31.log.gz"));
    EXPECT_TRUE(fs::exists(list[0]) && fs::exists(list[1]));
}

// The list becomes folder.dmp, good.dmp and the name with the byte \xff, so the usable dump sits
// between two that cannot be sent. The log is refused as well, which must cost a warning and not
// the run's success.
TEST_F(CrashUpload, SkippedAndUncompressibleDumpsStayAndTheCountsTellThemApart) {
    auto list = make_dumps({"good.dmp"});
    fs::create_directories(dumps() / "folder.dmp");  // listed by name, cannot be read as a file
    list.insert(list.begin(), dumps() / "folder.dmp");
    write_file(dumps() / "\xff.dmp", "x");  // a name that is no text
    list.push_back(dumps() / "\xff.dmp");
    server_.fail_upload("kestro-edit-2025-01-31.log.gz", 500);

    auto r = run(list, make_log());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(log_.contains("[CRASH] Uploading 3 dump(s)")) << "the list as handed in";
    EXPECT_TRUE(log_.contains("[CRASH] Compression failed for folder.dmp: Cannot read " +
                              (dumps() / "folder.dmp").string() + ": Is a directory"));
    EXPECT_TRUE(
        log_.contains("WARN kestro_vadu_lib::support_report] [CRASH] Log upload failed: Upload failed (500 "
                      "Internal Server Error)"));
    // One accepted dump out of the three announced at the start.
    EXPECT_TRUE(log_.contains("[CRASH] Crash report sent: 1 dump(s) → "));
    EXPECT_EQ(uploaded().size(), 1u);
    EXPECT_TRUE(fs::exists(dumps() / "folder.dmp"));
    EXPECT_TRUE(fs::exists(dumps() / "\xff.dmp"));
    EXPECT_FALSE(fs::exists(dumps() / "good.dmp"));
}

// Three early exits, each one step further on: an empty list, no identity, then a folder that
// cannot be created.
TEST_F(CrashUpload, RunsThatEndEarlyTouchNoDump) {
    auto list = make_dumps({"a.dmp"});
    EXPECT_EQ(run({}, std::nullopt).error().text, "No dumps to send");

    fs::remove(data() / "last_identity.json");
    EXPECT_EQ(run(list, std::nullopt).error().text,
              "No cached identity yet — crash reports will be sent after the user logs in");
    // Both checks come before the login, so not even an authentication request has been made.
    EXPECT_TRUE(server_.requests().empty());

    cache::save_identity("files.example", "abc", "42");
    // The third of the four levels fails, so files.example and abc_42 already exist by then; the
    // parent named in the error is the second of them.
    server_.fail_folder("kestro-edit", 500);
    auto r = run(list, make_log());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Failed to create folder \"kestro-edit\" under 101 (500 Internal Server Error)");
    EXPECT_EQ(server_.folders().size(), 2u) << "levels 1 and 2 stay on the server";
    // Compression has not begun, which means the remote folder has to exist before local copies
    // are made.
    EXPECT_FALSE(fs::exists(user_temp())) << "no temporary folder";
    EXPECT_TRUE(fs::exists(list[0]));
    EXPECT_TRUE(server_.uploads().empty());
}

TEST_F(CrashUpload, CopiesArePrivateWhileTheyWait) {
    auto list = make_dumps({"a.dmp"});
    std::vector<unsigned> modes;
    // The copies are removed by the end of the run, so their modes can only be read while an
    // upload request is being served.
    server_.set_observer([&](const testing::FakeSupportServer::Request& req) {
        if (req.path != "/api/file/upload") return;
        // Zeroed so that a failed lstat leaves mode 0, which cannot equal the expected modes. If
        // no upload is seen, the vector stays empty and the comparison fails too.
        struct stat dir {};
        struct stat copy {};
        ::lstat((user_temp() / "ro-dede-crash-report").c_str(), &dir);
        ::lstat((user_temp() / "ro-dede-crash-report" / "a.dmp.gz").c_str(), &copy);
        modes = {dir.st_mode & 0777, copy.st_mode & 0777};
    });
    ASSERT_TRUE(run(list, std::nullopt).ok());
    EXPECT_EQ(modes, (std::vector<unsigned>{0700, 0600}));
}

// Each of the first three rows lacks one condition and the last has them all. Only a missing
// identity is worth a log line, since there the dump waits for a login.
TEST_F(CrashUpload, TheCheckStartsARunOnlyWhenAllowedWithDumpsAndAnIdentity) {
    struct Case {
        const char* what;
        bool allowed;
        bool with_dump;
        bool with_identity;
        const char* logged;  // nullptr: nothing logged by the check
        bool runs;
    };
    const Case cases[] = {
        {"switched off", false, true, true, nullptr, false},
        {"no dump", true, false, true, nullptr, false},
        {"no identity", true, true, false,
         "INFO kestro_vadu_lib] [CRASH] 1 dump(s) pending but no identity cached — deferring until login", false},
        {"everything there", true, true, true, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows share one fixture, so dumps and identity left by SetUp or the previous row are
        // cleared first.
        fs::remove_all(dumps());
        fs::remove(data() / "last_identity.json");
        cache::Settings settings;
        settings.auto_send_crash_reports = c.allowed;
        cache::save_settings(settings);
        if (c.with_identity) cache::save_identity("files.example", "abc", "42");
        fs::path dump = dumps() / "kestro-edit-1.dmp";
        if (c.with_dump) write_file(dump, "MDMP");
        // Log lines and uploads add up across rows, so each row is judged by its difference from
        // these counts.
        const auto lines_before = log_.lines().size();
        const auto uploads_before = server_.uploads().size();

        testing::DesktopApp app(server_);
        auto_send_crash_dumps(app);
        app.finish_tasks();

        const auto lines = log_.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
        } else if (!c.runs) {
            EXPECT_EQ(lines.size(), lines_before);
        }
        EXPECT_EQ(server_.uploads().size(), uploads_before + (c.runs ? 1 : 0));
        if (c.with_dump) {
            // The dump must vanish exactly when the run took place.
            EXPECT_EQ(fs::exists(dump), !c.runs);
        }
        if (c.runs) {
            ASSERT_EQ(app.fake.notifications().size(), 1u);
            EXPECT_EQ(app.fake.notifications()[0].title, "Kestro Vadu — Crash report sent");
            // rfind with position 0 can match only at the start, making this a prefix test; the
            // time in the folder name is left uncompared.
            EXPECT_EQ(app.fake.notifications()[0].body.rfind(
                          "A crash report from the previous session was sent to support (files.example/abc_42/"
                          "kestro-edit/crash-",
                          0),
                      0u);
        }
    }
}

// The user hears of a sent report but not of a failed one; the dump stays so that the next launch
// can try again.
TEST_F(CrashUpload, AFailedRunIsLoggedWithoutAToast) {
    make_dumps({"a.dmp"});
    server_.fail_upload("a.dmp.gz", 500);
    testing::DesktopApp app(server_);
    auto_send_crash_dumps(app);
    app.finish_tasks();
    EXPECT_TRUE(app.fake.notifications().empty());
    EXPECT_TRUE(
        log_.contains("WARN kestro_vadu_lib] [CRASH] Auto-send failed (will retry next launch): All dump "
                      "uploads failed"));
    EXPECT_TRUE(fs::exists(dumps() / "a.dmp"));
}

TEST_F(CrashUpload, OneRunAtATime) {
    make_dumps({"a.dmp", "b.dmp"});
    // The delay keeps the first run busy while the second check arrives; without it the first
    // could finish early and both would run.
    server_.set_delay(50ms);
    testing::DesktopApp app(server_);
    auto_send_crash_dumps(app);
    auto_send_crash_dumps(app);  // the account refresh's check, while the first run sends
    app.finish_tasks();
    // A second run would have logged in again, so one login proves that the second check started
    // nothing.
    EXPECT_EQ(server_.requests_to("POST", "/api/auth").size(), 1u);
    EXPECT_EQ(server_.uploads().size(), 2u);
    EXPECT_TRUE(log_.contains("[CRASH] A crash-dump upload is already under way; not starting another"));
    EXPECT_TRUE(pending_dumps().empty());

    // Once it has ended, a later check runs again.
    make_dumps({"c.dmp"});
    testing::DesktopApp again(server_);
    auto_send_crash_dumps(again);
    again.finish_tasks();
    // The count covers the whole test: one login from the first run and one from this later check.
    EXPECT_EQ(server_.requests_to("POST", "/api/auth").size(), 2u);
    EXPECT_TRUE(pending_dumps().empty());
}

}  // namespace
}  // namespace kestro_vadu::support_report
