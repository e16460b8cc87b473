// inotify notices for the entries of a folder, as editors produce them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/file_changes.h"
#include "support/temp_dir.h"

namespace kestro_vadu::platform {
namespace {

namespace fs = std::filesystem;
namespace kt = kestro_vadu::testing;

// A folder under the build tree: some editors behave differently in /tmp.
struct Folder {
    fs::path path;
    Folder() {
        // The process id keeps parallel test processes apart, and the counter keeps apart the
        // folders within one process.
        path = fs::current_path() / "watch-tests" / ("f-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::create_directories(path);
    }
    ~Folder() {
        // The overload with an error code does not throw on a file system error, which would end
        // the process if it left a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static inline int n = 0;
};

// Gathers the batches of up to five waits of 50 ms each. An empty batch does not end the loop;
// only a wait without a value does. One change can give several notices spread over batches, so a
// single wait could miss some.
std::vector<ChangeEvent> drain(DirectoryWatcher& w) {
    std::vector<ChangeEvent> all;
    for (int i = 0; i < 5; ++i) {
        auto got = w.wait(std::chrono::milliseconds(50));
        if (!got) break;
        all.insert(all.end(), got->begin(), got->end());
    }
    return all;
}

bool has(const std::vector<ChangeEvent>& events, ChangeKind kind, const fs::path& p) {
    for (const auto& e : events)
        if (e.kind == kind && !e.paths.empty() && e.paths.front() == p) return true;
    return false;
}

TEST(FolderNotices, WritesCreatesRenamesAndDeletesMapToChangeKinds) {
    Folder f;
    auto w = create_directory_watcher();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->watch(f.path).ok());
    const fs::path doc = f.path / "doc.odt", tmp = f.path / "lu123.tmp", away = f.path / "doc.odt~";

    kt::write_file(doc, "one");
    auto ev = drain(**w);
    EXPECT_TRUE(has(ev, ChangeKind::Created, doc));
    EXPECT_TRUE(has(ev, ChangeKind::Modified, doc));

    kt::write_file(tmp, "two");
    // The way many editors save: write a temporary file, then move it over the document. Both
    // names are reported as modified, not as removed and created.
    fs::rename(tmp, doc);
    ev = drain(**w);
    EXPECT_TRUE(has(ev, ChangeKind::Modified, tmp));  // MOVED_FROM
    EXPECT_TRUE(has(ev, ChangeKind::Modified, doc));  // MOVED_TO

    fs::rename(doc, away);
    ev = drain(**w);
    EXPECT_TRUE(has(ev, ChangeKind::Modified, doc));

    fs::remove(away);
    ev = drain(**w);
    EXPECT_TRUE(has(ev, ChangeKind::Removed, away));
    EXPECT_FALSE(has(ev, ChangeKind::Modified, away));

    // Reads are no change.
    kt::write_file(doc, "x");
    // Throws away the notices of the write, so that whatever comes next can only stem from the
    // read.
    drain(**w);
    // The temporary stream is closed at the end of the statement, so opening, reading and closing
    // have all happened before the queue is checked.
    std::ifstream(doc).get();
    EXPECT_TRUE(drain(**w).empty());
}

TEST(FolderNotices, AQueueThatOverflowedSaysSo) {
    Folder f;
    auto w = create_directory_watcher();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->watch(f.path).ok());
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    // Used when the limit file cannot be opened, as the read then leaves the variable alone.
    long limit = 16384;
    limit_file >> limit;
    // Alternating names, because the kernel merges a notice identical to the
    // one before it.
    const int a = ::open((f.path / "a").c_str(), O_CREAT | O_WRONLY, 0600);
    const int b = ::open((f.path / "b").c_str(), O_CREAT | O_WRONLY, 0600);
    // One write more than the queue holds, with nobody calling `wait` meanwhile. The two creations
    // above add further notices.
    for (long i = 0; i <= limit; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    ::close(a);
    ::close(b);
    // The kernel puts the overflow notice behind those already queued, so several batches may have
    // to be read before it shows up.
    bool overflow = false;
    for (int i = 0; i < 50 && !overflow; ++i) {
        auto got = (*w)->wait(std::chrono::milliseconds(100));
        ASSERT_TRUE(got.has_value());
        for (const auto& e : *got) overflow = overflow || e.kind == ChangeKind::Overflow;
    }
    EXPECT_TRUE(overflow);
}

TEST(FolderNotices, WakeEndsAWaitAtOnceAndAMissingFolderIsAnError) {
    auto w = create_directory_watcher();
    ASSERT_TRUE(w.ok());
    // The failed watch must leave the watcher usable, since the rest of the test goes on with it.
    auto missing = (*w)->watch("/nonexistent/folder");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "No such file or directory");
    (*w)->wake();
    // The wake came before the wait and is remembered. The wait then returns an empty batch, not a
    // missing value, long before its five seconds are over.
    const auto t0 = std::chrono::steady_clock::now();
    auto got = (*w)->wait(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

TEST(BootClock, RunsAtLeastAsFastAsTheMonotonicClock) {
    const auto b0 = time_since_boot();
    const auto m0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto db = time_since_boot() - b0;
    const auto dm = std::chrono::steady_clock::now() - m0;
    // The clocks are read one after the other, so the measured spans differ slightly; the
    // millisecond allows for that gap.
    EXPECT_GE(db + std::chrono::milliseconds(1), dm);
    EXPECT_GE(db, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace kestro_vadu::platform
