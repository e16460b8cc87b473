/*
 * Tests the log from the format of a single line up to the start of file logging. start_logging
 * prepares the logs folder, prunes old files and directs records to a file named after the day;
 * install({}) ends that, and tests call it before they read the file or look at the folder. Each
 * startup test works in its own temporary folder with a fake clock. Several check real permissions
 * and owners, and what needs another user's folder runs only as root.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::base::log {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempDir;

TEST(LogLine, has_time_level_target_and_a_single_line_feed) {
    Record r{std::chrono::system_clock::now(), Level::Warn, "kestro_vadu_lib::cache", "hello"};
    auto line = format_log_line(r);
    // regex_match has to cover the whole line, so anything before the bracket or after the line
    // feed fails.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARN kestro_vadu_lib::cache\] hello\n)")))
        << line;
}

TEST(LogLine, control_characters_from_outside_input_cannot_start_a_new_line) {
    Record r{std::chrono::system_clock::now(), Level::Info, "t", "name\r\nINFO forged\x1b[0m\x7f"};
    auto line = format_log_line(r);
    // find gives the first line feed; if that is also the last character, there is no other. The
    // carriage return, line feed, escape and delete characters from the message appear as visible
    // text instead.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("name\\r\\nINFO forged\\x1b[0m\\x7f"), std::string::npos) << line;
}

TEST(LogLine, level_names) {
    EXPECT_EQ(level_name(Level::Error), "ERROR");
    EXPECT_EQ(level_name(Level::Warn), "WARN");
    EXPECT_EQ(level_name(Level::Info), "INFO");
    EXPECT_EQ(level_name(Level::Debug), "DEBUG");
    EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

TEST(Logger, debug_records_are_dropped) {
    LogCapture cap;
    debug(kCoreTarget, "[UI] {}", "hidden");
    info(kCoreTarget, "[UI] {}", "shown");
    EXPECT_FALSE(cap.contains("hidden"));
    EXPECT_TRUE(cap.contains("INFO kestro_vadu_lib] [UI] shown"));
}

TEST(Logger, lines_from_many_threads_never_mix) {
    TempDir dir;
    FakeClock clock;
    // Eight threads with 200 records each must leave 1600 lines. The 100 trailing x make each
    // record long enough for an interleaved write to break the pattern below.
    auto file = start_logging(dir.path(), clock);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i) info(kCoreTarget, "thread {} line {} {}", t, i, std::string(100, 'x'));
            });
        // All writers must be finished before logging is ended, or late records would miss the
        // file.
        for (auto& th : threads) th.join();
    }
    install({});  // close the file before reading it
    std::ifstream in(file);
    std::string line;
    int n = 0;
    std::regex shape(R"(\[[^\]]+ INFO kestro_vadu_lib\] thread \d line \d+ x{100})");
    while (std::getline(in, line)) {
        ++n;
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_EQ(n, 1600);
}

TEST(LogStartup, removes_files_older_than_a_week_only) {
    TempDir dir;
    FakeClock clock;
    const auto now = clock.now();
    fs::path logs = dir.path() / "logs";
    testing::write_file(logs / "exactly-a-week.log", "x");
    testing::write_file(logs / "a-week-and-a-second.log", "x");
    fs::create_directories(logs / "old-folder");
    // A week is 7 * 86400 = 604800 s. A file of exactly that age stays and one second more removes
    // it, with ages measured from the same fake time that start_logging sees.
    testing::set_age(logs / "exactly-a-week.log", 604800s, now);
    testing::set_age(logs / "a-week-and-a-second.log", 604801s, now);
    // Far older than a week, yet it has to survive, because pruning removes files and not folders.
    testing::set_age(logs / "old-folder", 9000000s, now);

    auto file = start_logging(dir.path(), clock);
    install({});
    EXPECT_TRUE(fs::exists(logs / "exactly-a-week.log"));
    EXPECT_FALSE(fs::exists(logs / "a-week-and-a-second.log"));
    EXPECT_TRUE(fs::exists(logs / "old-folder"));
    EXPECT_EQ(file.filename().string(), "kestro-edit-" + local_time_text(now, "%Y-%m-%d") + ".log");
}

TEST(LogStartup, unwritable_log_folder_warns_and_logs_to_stderr_only) {
    // "logs" is a file, so nothing can be opened in it (also as root, whom
    // permission bits would not stop).
    TempDir dir;
    FakeClock clock;
    testing::write_file(dir.path() / "logs", "not a folder");
    ::testing::internal::CaptureStderr();
    // The path comes back even though the file could not be opened; the warning names it, and
    // records go on to stderr.
    auto file = start_logging(dir.path(), clock);
    info(kCoreTarget, "[STARTUP] still logging");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: could not open log file " + file.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[STARTUP] still logging"), std::string::npos);
}

TEST(LogStartup, the_data_folder_and_the_logs_are_the_users_alone) {
    // A usual umask would leave new folders 0755 and files 0644; a log file
    // from an earlier run may already be readable by others.
    TempDir dir;
    FakeClock clock;
    const fs::path data = dir.path() / "Kestro Vadu";
    const fs::path logs = data / "logs";
    const fs::path today = logs / ("kestro-edit-" + local_time_text(clock.now(), "%Y-%m-%d") + ".log");
    // Fixes the mask so the outcome does not depend on who runs the test. It belongs to the whole
    // process and is therefore restored right after start_logging.
    const mode_t old_mask = ::umask(022);
    testing::write_file(today, "earlier run\n");
    // Sets the loose modes explicitly, so the 0700 and 0600 found later must have been applied to
    // a folder and a file that already existed.
    fs::permissions(today, fs::perms(0644));
    fs::permissions(data, fs::perms(0755));
    auto file = start_logging(data, clock);
    ::umask(old_mask);
    info(kCoreTarget, "[STARTUP] private");
    install({});

    EXPECT_EQ(file, today);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(logs).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(today).permissions(), fs::perms(0600));
    EXPECT_NE(testing::read_file(today).find("[STARTUP] private"), std::string::npos);
    // The earlier text still opens the file, so a second start on the same day appends and does
    // not truncate.
    EXPECT_EQ(testing::read_file(today).rfind("earlier run\n", 0), 0u);
}

TEST(LogStartup, no_log_file_goes_into_a_folder_of_another_user) {
    // Only root can give a folder away.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir dir;
    FakeClock clock;
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    // Open to everyone, so permission bits cannot be what keeps the log out; the refusal has to
    // rest on the owner.
    fs::permissions(logs, fs::perms(0777));
    ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    auto file = start_logging(dir.path(), clock);
    info(kCoreTarget, "[STARTUP] not for their eyes");
    std::string err = ::testing::internal::GetCapturedStderr();
    install({});
    // A path is returned here too, but nothing may have been created at it.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(logs));
    EXPECT_NE(err.find("Warning: " + logs.string() + " is not a folder of this user\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[STARTUP] not for their eyes"), std::string::npos);
}

// A logs folder that is not the user's own is left as it is: through a
// link, the pruning of old logs would delete the user's files elsewhere.
TEST(LogStartup, old_files_are_pruned_only_in_the_users_own_folder) {
    const bool as_root = ::geteuid() == 0;
    for (const bool link : {true, false}) {
        if (!link && !as_root) continue;  // only root can give a folder away
        SCOPED_TRACE(link ? "a link to a folder elsewhere" : "a folder of another user");
        TempDir dir;
        FakeClock clock;
        const fs::path logs = dir.path() / "logs";
        // With the link, the old file sits in the link's target; otherwise it lies directly in the
        // logs folder that is handed over below.
        const fs::path old = (link ? dir.path() / "documents" : logs) / "old report.odt";
        testing::write_file(old, "mine");
        // About 104 days old, well past the one-week limit, so age alone would not spare it.
        testing::set_age(old, 9000000s, clock.now());
        if (link) {
            fs::create_directory_symlink(dir.path() / "documents", logs);
        } else {
            // Comes after the file is written and aged, so the folder already has its content when
            // it changes owner.
            ASSERT_TRUE(testing::hand_to_another_user(logs));
        }
        ::testing::internal::CaptureStderr();
        start_logging(dir.path(), clock);
        (void)::testing::internal::GetCapturedStderr();
        install({});
        // Reading the content back shows that the file is still there and unchanged.
        EXPECT_EQ(testing::read_file(old), "mine");
    }
}

}  // namespace
}  // namespace kestro_vadu::base::log
