// The save watcher against real saves: in place, by rename, by delete and
// create; other files of the folder; stopping; the start errors.
#include "watcher/file_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/fake_application.h"
#include "support/fake_file_changes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watch_folder.h"

namespace kestro_vadu::watcher {
namespace {

namespace fs = std::filesystem;
namespace kt = kestro_vadu::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every save handler that starts: when, and how many saves it found
// under way (its own among them) and whether a conflict.
struct Saves {
    // Guards started, because handlers are not called from the test's own thread. It is not
    // recursive, so count() and wait_for() must not be called while a test holds it.
    std::mutex mu;
    std::condition_variable cv;
    struct Started {
        fs::path path;
        Clock::time_point at;
        int under_way;
        bool conflict_pending;
        std::string file_id;
    };
    std::vector<Started> started;

    // The returned handler keeps a bare pointer to this object, so the Saves must outlive every
    // watcher given it. The tests get this by declaring the Session before the watcher, as locals
    // are destroyed in reverse order.
    SaveHandler handler() {
        return [this](const fs::path& p, WatchContext ctx, std::stop_token) {
            std::lock_guard lk(mu);
            started.push_back(
                {p, Clock::now(), ctx.saves_under_way->load(), ctx.conflict_pending->load(), ctx.file_id});
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return started.size();
    }
    // Returns at once if n saves have already started, and false on timeout. More than n also
    // satisfies it, so a test that wants an exact number must check the size afterwards.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return started.size() >= n; });
    }
};

struct Session {
    explicit Session(kt::FakeApplication& a) : app(a) {}
    kt::FakeApplication& app;
    Saves saves;
    // The flags and the counter are shared pointers, so the context handed to the watcher and the
    // session look at the same values, and a test can still read them after the context has been
    // moved away.
    SharedFlag conflict = std::make_shared<std::atomic<bool>>(false);
    SharedFlag watching = std::make_shared<std::atomic<bool>>(true);
    SharedCount under_way = std::make_shared<std::atomic<int>>(0);

    // Each call builds a fresh context, but all of them share this session's flags, counter and
    // save list. The file id comes back in Started::file_id, which lets a test tell whose context
    // reached the handler.
    WatchContext context(std::string file_id = "1") {
        return WatchContext{&app,
                            "h.example",
                            std::move(file_id),
                            "7",
                            api::ApiClient("https://h.example"),
                            std::make_shared<base::Guarded<std::string>>("1"),
                            std::make_shared<base::Guarded<std::string>>("doc.odt"),
                            retry_queue::create_retry_queue(),
                            conflict,
                            watching,
                            saves.handler(),
                            under_way};
    }
};

// Notices the test sends itself.
WatcherPlatform notices_from(std::shared_ptr<kt::FakeDirectoryWatcher::Control> control) {
    // Only the factory is replaced. It holds control by value, so the control lives as long as the
    // platform, and the test keeps its own pointer to send notices or close the stream.
    WatcherPlatform platform;
    platform.create_watcher = [control]() -> base::Result<std::unique_ptr<platform::DirectoryWatcher>> {
        return std::unique_ptr<platform::DirectoryWatcher>(std::make_unique<kt::FakeDirectoryWatcher>(control));
    };
    return platform;
}

TEST(SaveWatcher, EverySaveStyleStartsOneHandlerAboutTwoSecondsLater) {
    kt::FakeApplication app;
    using Save = std::function<void(const fs::path& doc)>;
    struct Case {
        const char* name;
        Save save;
        std::size_t handlers;
    } cases[] = {
        {"in place", [](const fs::path& d) { kt::write_file(d, "edited"); }, 1},
        {"temporary file renamed over it",
         [](const fs::path& d) {
             // Writing the temporary file causes notices under another name, which must not add a
             // second handler; the rename onto the document is what counts.
             kt::write_file(d.parent_path() / "lu42.tmp", "edited");
             fs::rename(d.parent_path() / "lu42.tmp", d);
         },
         1},
        {"deleted and created",
         [](const fs::path& d) {
             // Two changes to the document follow each other at once here and must still end in a
             // single handler.
             fs::remove(d);
             kt::write_file(d, "edited");
         },
         1},
        {"renamed away", [](const fs::path& d) { fs::rename(d, d.parent_path() / "doc.odt.bak"); }, 1},
        {"other letter case", [](const fs::path& d) { kt::write_file(d.parent_path() / "DOC.ODT", "x"); }, 1},
        {"another file of the folder",
         [](const fs::path& d) { kt::write_file(d.parent_path() / ".~lock.doc.odt#", "x"); }, 0},
        {"deleted", [](const fs::path& d) { fs::remove(d); }, 0},
    };
    // All cases at once, each in a folder of its own, to wait once.
    std::vector<std::unique_ptr<kt::WatchFolder>> folders;
    // Sessions live on the heap so that their addresses hold while the vector grows, since the
    // handlers point into them. The order of the three vectors matters too: watchers are destroyed
    // first, then the sessions they call into, then the folders.
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<FileWatcher> watchers;
    for (const auto& c : cases) {
        folders.push_back(std::make_unique<kt::WatchFolder>());
        kt::write_file(folders.back()->path() / "doc.odt", "original");
        sessions.push_back(std::unique_ptr<Session>(new Session(app)));
        auto w = start_file_watcher(folders.back()->path() / "doc.odt", sessions.back()->context(c.name));
        ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().text;
        watchers.push_back(std::move(*w));
    }
    std::vector<Clock::time_point> saved_at;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].save(folders[i]->path() / "doc.odt");
        // Taken after the save returns, so the measured delay can come out slightly shorter than
        // the real one; the lower bound of 1900ms leaves room for that.
        saved_at.push_back(Clock::now());
    }
    // Runs well past the 2600ms upper bound, so a surplus second handler would have time to show
    // up in the count.
    std::this_thread::sleep_for(3500ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto& s = sessions[i]->saves;
        // The watchers are still running at this point, so the list is read under its lock.
        std::lock_guard lk(s.mu);
        ASSERT_EQ(s.started.size(), cases[i].handlers) << cases[i].name;
        // The handler saw 1 and the counter is now back at 0, so it is raised before the handler
        // starts and lowered once it is done.
        EXPECT_EQ(sessions[i]->under_way->load(), 0) << cases[i].name << ": the count goes with the handler";
        for (const auto& st : s.started) {
            EXPECT_EQ(st.under_way, 1) << cases[i].name;
            EXPECT_FALSE(st.conflict_pending) << cases[i].name << ": a save is no conflict";
            EXPECT_EQ(st.path, folders[i]->path() / "doc.odt") << cases[i].name;
            EXPECT_EQ(st.file_id, cases[i].name);
            const auto delay = st.at - saved_at[i];
            EXPECT_GE(delay, 1900ms) << cases[i].name;
            EXPECT_LE(delay, 2600ms) << cases[i].name;
        }
    }
}

TEST(SaveWatcher, ABurstOfSavesStartsOneHandlerAfterTheLast) {
    kt::FakeApplication app;
    kt::WatchFolder folder;
    const fs::path doc = folder.path() / "Rapport.docx";
    kt::write_file(doc, "0");
    Session s(app);
    auto w = start_file_watcher(doc, s.context());
    ASSERT_TRUE(w.ok());
    // Writes fall at about 0, 500, 1000, 1500 and 2000ms. A delay counted from the first write
    // would fire at about 2000ms, right at the last one, and fail the check below; restarted by
    // each write, it fires at about 4000ms.
    for (int i = 0; i < 5; ++i) {
        kt::write_file(doc, std::to_string(i));
        std::this_thread::sleep_for(500ms);
    }
    // The loop sleeps once more after the final write, so that pause is taken off again.
    const auto last = Clock::now() - 500ms;
    ASSERT_TRUE(s.saves.wait_for(1, 4s));
    // Leaves time for a wrongly started second handler before the exact count is checked.
    std::this_thread::sleep_for(700ms);
    std::lock_guard lk(s.saves.mu);
    ASSERT_EQ(s.saves.started.size(), 1u);
    EXPECT_GE(s.saves.started[0].at - last, 1900ms);
}

TEST(SaveWatcher, StopIsQuickIdempotentAndDropsAPendingSave) {
    kt::FakeApplication app;
    kt::WatchFolder folder;
    const fs::path doc = folder.path() / "doc.odt";
    kt::write_file(doc, "0");
    Session s(app);
    auto w = start_file_watcher(doc, s.context());
    ASSERT_TRUE(w.ok());
    kt::write_file(doc, "1");
    // Long enough for the notice to arrive, yet far short of the two-second delay, so the save is
    // still pending when the stop comes.
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    stop_file_watcher(*w);
    // Stopping must cut the wait short: about 1.7 seconds of the delay are still left.
    EXPECT_LT(Clock::now() - t0, 300ms);
    stop_file_watcher(*w);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(s.saves.count(), 0u);
}

TEST(SaveWatcher, DroppingTheHandleStopsTheWatcher) {
    kt::FakeApplication app;
    kt::WatchFolder folder;
    const fs::path doc = folder.path() / "doc.odt";
    kt::write_file(doc, "0");
    Session s(app);
    {
        auto w = start_file_watcher(doc, s.context());
        ASSERT_TRUE(w.ok());
        // Both the moved-from handle and the new owner go out of scope at the brace, before the
        // write below.
        FileWatcher moved = std::move(*w);  // the session's slot owns it now
    }
    kt::write_file(doc, "1");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(s.saves.count(), 0u);
}

TEST(SaveWatcher, LostNoticesCountAsAChange) {
    kt::FakeApplication app;
    kt::WatchFolder folder;
    auto control = std::make_shared<kt::FakeDirectoryWatcher::Control>();
    Session s(app);
    auto w = start_file_watcher(folder.path() / "doc.odt", s.context(), notices_from(control));
    ASSERT_TRUE(w.ok());
    // An overflow names no path, so it cannot be matched to the document and has to count as a
    // possible save of it. The document does not even exist in this folder.
    control->send({platform::ChangeKind::Overflow, {}});
    EXPECT_TRUE(s.saves.wait_for(1, 3s));
}

TEST(SaveWatcher, AWatcherThatCanDeliverNoMoreNoticesEndsItsThread) {
    kt::FakeApplication app;
    kt::WatchFolder folder;
    auto control = std::make_shared<kt::FakeDirectoryWatcher::Control>();
    Session s(app);
    auto w = start_file_watcher(folder.path() / "doc.odt", s.context(), notices_from(control));
    ASSERT_TRUE(w.ok());
    control->close();
    const auto t0 = Clock::now();
    stop_file_watcher(*w);  // joins a thread that has ended by itself
    EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST(SaveWatcher, StartErrorsSayWhatFailed) {
    kt::FakeApplication app;
    Session s(app);
    WatcherPlatform failing;
    failing.create_watcher = []() -> base::Result<std::unique_ptr<platform::DirectoryWatcher>> {
        return base::Error("Too many open files");
    };
    struct Case {
        // The root needs its own case: parent_path() of "/" is "/" again, not empty as it is for a
        // bare "doc.odt". The first path need not exist, since creating the watcher fails before
        // any folder is watched.
        fs::path path;
        WatcherPlatform platform;
        std::string error;
    } cases[] = {
        {"/x/doc.odt", failing, "Failed to create file watcher: Too many open files"},
        {"doc.odt", {}, "File has no parent directory"},
        {"/", {}, "File has no parent directory"},
        {"/nonexistent-folder/doc.odt", {}, "Failed to watch directory: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto w = start_file_watcher(c.path, s.context(), c.platform);
        ASSERT_FALSE(w.ok()) << c.path;
        EXPECT_EQ(w.error().text, c.error) << c.path;
    }
}

TEST(WatchedFile, NoticesMatchByNameInAnyLetterCase) {
    using K = platform::ChangeKind;
    // The folder is dropped and the name lowered once, accented letters included; is_watched_file
    // then expects the name in this form.
    const std::string name = watched_name_of("/c/1/Été Report.ODT");
    EXPECT_EQ(name, "été report.odt");
    struct Case {
        K kind;
        // One matching path is enough, as in the notice that lists lu1.tmp first. The whole name
        // must be equal, so an added ".tmp" does not match, nor does a path ending in a slash,
        // whose file name is empty.
        std::vector<fs::path> paths;
        bool match;
    } cases[] = {
        {K::Modified, {"/c/1/été report.odt"}, true},
        {K::Created, {"/c/1/ÉTÉ REPORT.odt"}, true},
        {K::Modified, {"/c/1/lu1.tmp", "/c/1/Été Report.ODT"}, true},
        {K::Removed, {"/c/1/Été Report.ODT"}, false},
        {K::Accessed, {"/c/1/Été Report.ODT"}, false},
        {K::Other, {"/c/1/Été Report.ODT"}, false},
        {K::Modified, {"/c/1/Été Report.ODT.tmp"}, false},
        {K::Modified, {"/c/1/"}, false},
        {K::Modified, {}, false},
        {K::Overflow, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_watched_file({c.kind, c.paths}, name), c.match)
            << static_cast<int>(c.kind) << " " << (c.paths.empty() ? "" : c.paths.front().string());
}

}  // namespace
}  // namespace kestro_vadu::watcher
