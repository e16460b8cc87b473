// The close detector's phases on a made-up clock: the start delay, the
// watch with its signs in order, the grace period, the conflict flag, a
// working copy that goes away for good or only for a moment, cancellation.
#include "watcher/close_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/local_user.h"
#include "support/fake_holders.h"
#include "support/fake_processes.h"
#include "support/fake_windows.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::watcher {
namespace {

namespace fs = std::filesystem;
namespace kt = kestro_vadu::testing;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A stretch of the detector's time, [from, to).
struct Span {
    ms from{0}, to{0};
    bool contains(ms t) const { return t >= from && t < to; }
};

bool any_contains(const std::vector<Span>& spans, ms t) {
    return std::any_of(spans.begin(), spans.end(), [t](const Span& s) { return s.contains(t); });
}

struct Report {
    std::string kind;
    std::optional<std::string> name;
    ms at;
};

// A desktop whose state a script sets from the detector's own clock.
class World {
public:
    World() { kt::write_file(doc, "x"); }

    fs::path doc_dir() const { return dir.path(); }
    kt::TempDir dir;
    fs::path doc = dir.path() / "doc.odt";
    // When the session launched its editor.
    std::chrono::system_clock::time_point launched = std::chrono::system_clock::now();
    // Where an office suite marks the document as open, what it writes
    // there (this user on this computer) and how long before the launch
    // (none: when it is written).
    fs::path owner = dir.path() / ".~lock.doc.odt#";
    std::string owner_text =
        "," + platform::login_name() + "," + platform::host_name() + ",27.12.2026 00:00,file:///home/office;";
    std::optional<std::chrono::hours> owner_written_before_launch;
    std::shared_ptr<kt::FakeHolderProbe> holders = std::make_shared<kt::FakeHolderProbe>();
    std::shared_ptr<kt::FakeProcessProbe> processes = std::make_shared<kt::FakeProcessProbe>();
    std::shared_ptr<kt::FakeWindowList> windows = std::make_shared<kt::FakeWindowList>();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> conflict = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> saves = std::make_shared<std::atomic<int>>(0);
    std::function<void(ms)> script = [](ms) {};
    std::vector<Report> reports;
    std::vector<ms> probe_times;
    ms limit = 150s;
    ms now{0};
    bool ended_by_limit = false;

    void hold(std::uint32_t pid, std::string name) { holders->set(doc, {{{pid, std::move(name), true}}, true, true}); }
    void release() { holders->clear(doc); }
    // The working copy there, or briefly away as an editor saving by rename
    // leaves it.
    void present(bool there) {
        if (!there) {
            fs::remove(doc);
        } else if (!fs::exists(doc)) {
            kt::write_file(doc, "saved");
        }
    }
    void owner_file(bool there) {
        if (!there) {
            fs::remove(owner);
        } else if (!fs::exists(owner)) {
            kt::write_file(owner, owner_text);
            if (owner_written_before_launch)
                fs::last_write_time(owner,
                                    fs::file_time_type::clock::from_sys(launched - *owner_written_before_launch));
        }
    }

    // Runs the detector to its end (or the time limit).
    void run(std::optional<std::uint32_t> editor_pid, std::optional<std::string> app_name) {
        script(now);
        CloseDetectorTask task{
            doc,
            "F1",
            editor_pid,
            std::move(app_name),
            cancel,
            [this](const std::string& id, const std::string& kind, const std::optional<std::string>& name) {
                EXPECT_EQ(id, "F1");
                reports.push_back({kind, name, now});
            },
            conflict,
            launched,
            saves};
        DetectorPlatform p;
        p.holders = std::make_shared<Timed>(*this);
        p.processes = processes;
        p.windows = windows;
        const auto origin = std::chrono::steady_clock::time_point{} + 1000h;
        p.now = [this, origin] { return origin + now; };
        p.sleep = [this](ms d) {
            now += d;
            if (now > limit) {
                ended_by_limit = true;
                return false;
            }
            script(now);
            return true;
        };
        close_detector_loop(task, p);
    }

    // When "closed" was reported (the detector ends with it).
    std::vector<ms> closed_times() const {
        std::vector<ms> out;
        for (const auto& r : reports)
            if (r.kind == "closed") out.push_back(r.at);
        return out;
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.kind);
        return out;
    }

private:
    // Notes when the holders were asked.
    struct Timed final : platform::HolderProbe {
        explicit Timed(World& world) : w(world) {}
        World& w;
        std::vector<platform::FileHolder> holders(const fs::path& p) override {
            w.probe_times.push_back(w.now);
            return w.holders->holders(p);
        }
        bool exclusive_open_refused(const fs::path& p) override { return w.holders->exclusive_open_refused(p); }
        bool write_open_refused(const fs::path& p) override { return w.holders->write_open_refused(p); }
        std::string application_name(std::uint32_t pid) override { return w.holders->application_name(pid); }
        std::uint32_t self_pid() const override { return w.holders->self_pid(); }
    };
};

TEST(CloseDetector, TheFirstWatchCheckFollowsTheStartDelay) {
    for (auto [pid, first_watch] :
         {std::pair{std::optional<std::uint32_t>(500), 4s}, std::pair{std::optional<std::uint32_t>(), 11s}}) {
        World w;
        w.limit = first_watch;
        w.run(pid, std::nullopt);
        ASSERT_FALSE(w.probe_times.empty());
        EXPECT_EQ(w.probe_times.back(), ms(first_watch));
        // During the delay the holders are asked four times a second.
        EXPECT_EQ(w.probe_times.size(), static_cast<std::size_t>(pid ? 13 : 41));
    }
}

TEST(CloseDetector, AnEditorThatKeepsTheFileOpenIsReportedOnceAndTheSessionStays) {
    kt::LogCapture log;
    World w;
    w.processes->set_alive(500, true);
    w.script = [&](ms t) {
        if (t >= 1s) w.hold(600, t < 60s ? "Writer" : "Calc");
    };
    w.run(500, "Writer");
    EXPECT_TRUE(w.ended_by_limit);
    ASSERT_EQ(w.kinds(), (std::vector<std::string>{"app-detected", "app-detected"}));
    EXPECT_EQ(w.reports[0].name, "Writer");
    EXPECT_EQ(w.reports[0].at, 3s);  // at the end of the start delay
    EXPECT_EQ(w.reports[1].name, "Calc");
    EXPECT_TRUE(log.contains("[CLOSE] Waiting 3s before starting close detection for F1 (pid=Some(500))"));
    EXPECT_TRUE(log.contains("[CLOSE] App detected for F1 while opening: Writer"));
    EXPECT_TRUE(log.contains("[CLOSE] App detected for F1: Calc"));
    // Once the holders are known, the start delay stops asking.
    EXPECT_EQ(std::count_if(w.probe_times.begin(), w.probe_times.end(), [](ms t) { return t < 3s; }), 5);
}

TEST(CloseDetector, AnEditorThatLetTheFileGoEndsTheSessionWhenItExits) {
    kt::LogCapture log;
    World w;
    // A window with the application's name is there all along, but after
    // 30 s that no longer counts.
    w.windows->set({{"Untitled - Writer", 500}});
    w.script = [&](ms t) { w.processes->set_alive(500, t < 40s); };
    w.run(500, "Writer");
    ASSERT_EQ(w.kinds(), std::vector<std::string>{"closed"});
    EXPECT_EQ(w.reports[0].at, 42s);  // the check at 40 s finds it gone, one grace check
    EXPECT_TRUE(log.contains("[CLOSE] File F1 appears closed, grace: 1 checks × 2s"));
    EXPECT_TRUE(log.contains("[CLOSE] File F1 confirmed closed after grace period"));
    EXPECT_FALSE(log.contains("Initial re-detect"));
}

TEST(CloseDetector, AWindowTitledWithTheFileMeansFiveGraceChecks) {
    struct Case {
        const char* name;
        ms window_gone, process_exits;
        std::vector<std::pair<ms, ms>> window_back;  // [from, to) the title shows again
        std::vector<std::pair<ms, ms>> file_absent;
        std::optional<ms> closed_at;
        const char* log;
    } cases[] = {
        // Checks every second until 20 s, then five checks 2 s apart.
        {"window closed and process gone",
         20s,
         20s,
         {},
         {},
         30s,
         "[CLOSE] Re-detected via window title: \"DOC.ODT — Writer\" (pid=600)"},
        {"process still runs", 20s, 999s, {}, {}, std::nullopt, nullptr},
        {"title back during the grace period",
         20s,
         20s,
         {{24s, 60s}},
         {},
         70s,
         "[CLOSE] Grace check 2: found in \"DOC.ODT — Writer\" (pid=600)"},
        // A check that finds the name empty does not count.
        {"saved by rename during the grace period", 20s, 20s, {}, {{23500ms, 24500ms}}, 32s, nullptr},
        // A name empty for 10 s is a file gone: the grace period ends there.
        {"deleted during the grace period", 20s, 20s, {}, {{22500ms, 999s}}, 34s, nullptr},
        {"saved with a backup during the grace period, the name empty for 7 s",
         20s,
         20s,
         {},
         {{23500ms, 30500ms}},
         38s,
         nullptr},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        World w;
        w.script = [&](ms t) {
            // The launcher (500) handed the document to pid 600 and exited.
            w.processes->set_alive(500, t < 2s);
            w.processes->set_alive(600, t < c.process_exits);
            bool shown = t < c.window_gone;
            for (auto [a, b] : c.window_back) shown = shown || (t >= a && t < b);
            w.windows->set(shown ? std::vector<platform::TopWindow>{{"DOC.ODT — Writer", 600}}
                                 : std::vector<platform::TopWindow>{{"Other", 700}});
            bool absent = false;
            for (auto [a, b] : c.file_absent) absent = absent || (t >= a && t < b);
            if (absent) {
                std::filesystem::remove(w.doc);
            } else if (!fs::exists(w.doc)) {
                kt::write_file(w.doc, "saved");
            }
        };
        w.run(500, std::nullopt);
        if (c.closed_at) {
            ASSERT_EQ(w.kinds(), std::vector<std::string>{"closed"}) << c.name;
            EXPECT_EQ(w.reports[0].at, *c.closed_at) << c.name;
            EXPECT_TRUE(log.contains("grace: 5 checks × 2s")) << c.name;
        } else {
            EXPECT_TRUE(w.reports.empty()) << c.name;
            EXPECT_TRUE(w.ended_by_limit) << c.name;
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
    }
}

TEST(CloseDetector, AnApplicationWindowCountsDuringTheFirstThirtySeconds) {
    kt::LogCapture log;
    World w;
    w.windows->set({{"Untitled - Writer", 700}});
    w.script = [&](ms t) { w.processes->set_alive(700, t < 60s); };
    w.run(std::nullopt, "writer");
    EXPECT_TRUE(log.contains("[CLOSE] Waiting 10s before starting close detection for F1 (pid=None)"));
    EXPECT_TRUE(log.contains("[CLOSE] Initial re-detect via app name \"writer\": \"Untitled - Writer\" (pid=700)"));
    ASSERT_EQ(w.kinds(), std::vector<std::string>{"closed"});
    EXPECT_EQ(w.reports[0].at, 70s);
}

TEST(CloseDetector, APendingConflictOrASaveUnderWayHoldsTheSessionUntilItIsDone) {
    struct Case {
        const char* what;
        std::function<void(World&, bool)> hold;
        const char* line;
    };
    const Case cases[] = {
        {"a conflict", [](World& w, bool on) { w.conflict->store(on); },
         "[CLOSE] File F1 appears closed but conflict pending, continuing to watch"},
        {"a save", [](World& w, bool on) { w.saves->store(on ? 1 : 0); },
         "[CLOSE] File F1 appears closed but a save is under way, continuing to watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kt::LogCapture log;
        World w;
        c.hold(w, true);
        w.script = [&](ms t) {
            if (t >= 50s) c.hold(w, false);
        };
        w.run(500, std::nullopt);
        ASSERT_EQ(w.kinds(), std::vector<std::string>{"closed"});
        EXPECT_GE(w.reports[0].at, 50s);
        EXPECT_LE(w.reports[0].at, 54s);
        EXPECT_GE(log.count(c.line), 10u);
    }
}

// A copy that stays away is closed: a detector that stopped instead would
// leave the session, and its server lock, to the end of the run. The end
// then finds no copy and keeps its folder and entry.
TEST(CloseDetector, AWorkingCopyGoneForGoodIsReportedClosedAndABriefAbsenceIsNot) {
    struct Case {
        const char* name;
        ms removed, back;
        std::optional<ms> closed_at;
        ms conflict_until{0};
    } cases[] = {
        // Gone once the name has stayed empty for 10 s.
        {"deleted", 10500ms, 999s, 21s},
        // ... but a conflict waiting for the user keeps the session.
        {"deleted while a conflict waits", 10500ms, 999s, 40s, 40s},
        // An editor that renames the old file away and writes a new one.
        {"saved by rename", 10500ms, 12500ms, std::nullopt},
        // ... and one that takes its time writing the new one.
        {"saved with a backup, the name empty for 8 s", 10500ms, 18500ms, std::nullopt},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        World w;
        w.limit = 60s;
        w.script = [&](ms t) {
            w.hold(600, "Writer");
            w.conflict->store(t < c.conflict_until);
            if (t >= c.removed && t < c.back) {
                std::filesystem::remove(w.doc);
            } else if (!fs::exists(w.doc)) {
                kt::write_file(w.doc, "saved");
            }
        };
        w.run(500, std::nullopt);
        EXPECT_EQ(w.reports.front().kind, "app-detected") << c.name;
        EXPECT_EQ(log.contains("[CLOSE] File no longer exists for F1, reporting it closed"), c.closed_at.has_value())
            << c.name;
        if (c.closed_at) {
            EXPECT_EQ(w.closed_times(), std::vector<ms>{*c.closed_at}) << c.name;
            EXPECT_FALSE(w.ended_by_limit) << c.name;
        } else {
            EXPECT_TRUE(w.closed_times().empty()) << c.name;
            EXPECT_TRUE(w.ended_by_limit) << c.name;
        }
    }
}

TEST(CloseDetector, AnOfficeOwnerFileSettlesWhetherItsDocumentIsStillOpen) {
    // An office suite: its launcher (500) hands the document to the office
    // (600), which holds the file, shows it in a window and marks it with an
    // owner file while it is open, and may serve other documents in other
    // windows. Once the owner file is gone, five grace checks 2 s apart.
    constexpr ms kNever = 999s;
    struct Case {
        const char* name;
        ms launcher_exits, office_exits;
        std::vector<Span> held, owner, window;
        bool other_document;
        std::optional<ms> closed_at;
        const char* log;
        // Another program (700) holds the file, and shows it in the window,
        // instead of the office.
        bool held_by_another_program = false;
        // The owner file names this host (none) or another.
        const char* owner_host = nullptr;
        std::optional<std::chrono::hours> owner_written_before_launch{};
    } cases[] = {
        // Within the first 30 s another document's window carries the
        // application's name; it is not this document's.
        {"closed while the office shows another document",
         2s,
         kNever,
         {{1s, 20s}},
         {{1s, 20s}},
         {{1s, 20s}},
         true,
         30s,
         "[CLOSE] Owner file of F1 removed and no window names it"},
        {"closed while the launcher still runs",
         kNever,
         kNever,
         {{1s, 40s}},
         {{1s, 40s}},
         {{1s, 40s}},
         false,
         50s,
         "grace: 5 checks × 2s"},
        {"closed during the start delay",
         kNever,
         kNever,
         {{500ms, 2s}},
         {{500ms, 2s}},
         {{500ms, 2s}},
         false,
         14s,
         nullptr},
        // A reload of a large document: the office lets the file go, removes
        // its owner file and titles its window otherwise for a few seconds.
        {"the office reloads the document",
         kNever,
         kNever,
         {{1s, 20s}, {24s, kNever}},
         {{1s, 20s}, {24s, kNever}},
         {{1s, 20s}, {24s, kNever}},
         false,
         std::nullopt,
         "[CLOSE] Grace check 2: owner file back"},
        // The editor (the launcher here) holds nothing and runs on; another
        // program opens the copy for a look, with an owner file of its own.
        {"another program opened the copy for a look",
         kNever,
         kNever,
         {{10s, 16s}},
         {{10s, 16s}},
         {},
         false,
         std::nullopt,
         nullptr,
         true},
        // A sync tool brings the owner file of another computer along.
        {"the owner file of another computer",
         kNever,
         kNever,
         {{1s, 20s}},
         {{1s, 20s}},
         {{1s, 20s}},
         false,
         std::nullopt,
         nullptr,
         false,
         "elsewhere"},
        {"an owner file from before the launch",
         kNever,
         kNever,
         {{1s, 20s}},
         {{1s, 20s}},
         {{1s, 20s}},
         false,
         std::nullopt,
         nullptr,
         false,
         nullptr,
         std::chrono::hours(1)},
        // Seen in its window once the file is let go: five grace checks.
        {"the owner file goes before the window",
         kNever,
         kNever,
         {{1s, 20s}},
         {{1s, 20s}},
         {{1s, 25s}},
         false,
         35s,
         "grace: 5 checks × 2s"},
        {"the owner file back during the grace period",
         kNever,
         kNever,
         {{1s, 20s}},
         {{1s, 20s}, {21500ms, kNever}},
         {{1s, 20s}},
         false,
         std::nullopt,
         "[CLOSE] Grace check 1: owner file back"},
        // An owner file left behind by an office that died does not keep
        // the session.
        {"the office died and left its owner file",
         20s,
         20s,
         {{1s, 20s}},
         {{1s, kNever}},
         {{1s, 20s}},
         false,
         22s,
         nullptr},
        // An editor that leaves no owner file keeps its session while it runs.
        {"no owner file, the editor runs on",
         kNever,
         kNever,
         {{1s, 20s}},
         {},
         {{1s, 20s}},
         true,
         std::nullopt,
         nullptr},
        // An office busy with another document may hold this one late or
        // let it go before any holder scan saw it held: its window and its
        // owner file show the document all the same.
        {"the office never seen holding the document",
         2s,
         kNever,
         {},
         {{1s, 20s}},
         {{1s, 20s}},
         true,
         30s,
         "[CLOSE] Owner file of F1 removed and no window names it"},
        {"closed during the start delay before the office was seen holding it",
         2s,
         kNever,
         {},
         {{500ms, 2500ms}},
         {{500ms, 2500ms}},
         true,
         14s,
         "grace: 5 checks × 2s"},
        // Its window titled otherwise, the office takes hold of the document
        // only after the start delay, while its launcher runs on.
        {"the office takes hold of the document late",
         kNever,
         kNever,
         {{5s, 20s}},
         {{1s, 20s}},
         {},
         false,
         30s,
         "grace: 5 checks × 2s"},
        // Another program shows the copy with an owner file of its own while
        // the editor runs on.
        {"another program showed the copy for a look",
         kNever,
         kNever,
         {{10s, 16s}},
         {{10s, 16s}},
         {{10s, 16s}},
         false,
         std::nullopt,
         nullptr,
         true},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        World w;
        w.limit = 90s;
        if (c.owner_host)
            w.owner_text = "," + platform::login_name() + "," + c.owner_host + ",27.12.2026 00:00,file:///office;";
        w.owner_written_before_launch = c.owner_written_before_launch;
        w.holders->set_name(600, "LibreOffice Writer");
        w.holders->set_name(700, "Document Viewer");
        w.script = [&](ms t) {
            w.processes->set_alive(500, t < c.launcher_exits);
            w.processes->set_alive(600, t < c.office_exits);
            if (any_contains(c.held, t)) {
                if (c.held_by_another_program)
                    w.hold(700, "Document Viewer");
                else
                    w.hold(600, "LibreOffice Writer");
            } else {
                w.release();
            }
            w.owner_file(any_contains(c.owner, t));
            std::vector<platform::TopWindow> windows;
            if (c.other_document) windows.push_back({"other.odt - LibreOffice Writer", 600});
            if (any_contains(c.window, t))
                windows.push_back(c.held_by_another_program ? platform::TopWindow{"doc.odt - Document Viewer", 700}
                                                            : platform::TopWindow{"doc.odt - LibreOffice Writer", 600});
            windows.push_back({"LibreOffice", 600});
            w.windows->set(windows);
        };
        w.run(500, "LibreOffice Writer");
        const auto closed = w.closed_times();
        if (c.closed_at) {
            EXPECT_EQ(closed, std::vector<ms>{*c.closed_at}) << c.name;
        } else {
            EXPECT_TRUE(closed.empty()) << c.name;
            EXPECT_TRUE(w.ended_by_limit) << c.name;
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
    }
}

TEST(CloseDetector, BriefAbsencesOfTheWorkingCopyNeverAddUp) {
    // Saves by rename, each leaving the name empty at one check only.
    struct Case {
        const char* name;
        std::vector<Span> absent;
        ms window_gone;
        std::vector<Span> window_back;
        std::optional<ms> closed_at;
    } cases[] = {
        // While the editor holds the file; its exit is then still noticed.
        {"in the watch", {{10500ms, 11500ms}, {14500ms, 15500ms}, {18500ms, 19500ms}}, 30s, {}, 32s},
        // ... four of them, the first and the last more than 10 s apart.
        {"in the watch, over more than the absence time",
         {{10500ms, 11500ms}, {14500ms, 15500ms}, {18500ms, 19500ms}, {22500ms, 23500ms}},
         30s,
         {},
         32s},
        // The grace period begins at 20 s, its checks 2 s apart; the title
        // shows again before the third check after the absences.
        {"in the grace period",
         {{21500ms, 22500ms}, {25500ms, 26500ms}, {29500ms, 30500ms}},
         20s,
         {{31s, 999s}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        World w;
        w.limit = 60s;
        const bool holds = c.window_back.empty();
        w.script = [&](ms t) {
            w.processes->set_alive(500, t < c.window_gone);
            if (holds && t < c.window_gone) {
                w.hold(500, "Writer");
            } else {
                w.release();
            }
            const bool shown = t < c.window_gone || any_contains(c.window_back, t);
            w.windows->set(shown ? std::vector<platform::TopWindow>{{"doc.odt - Writer", 500}}
                                 : std::vector<platform::TopWindow>{});
            w.present(!any_contains(c.absent, t));
        };
        // The window's title is looked for only while no known editor runs.
        w.run(std::nullopt, std::nullopt);
        EXPECT_FALSE(log.contains("[CLOSE] File no longer exists for F1")) << c.name;
        const auto closed = w.closed_times();
        if (c.closed_at) {
            EXPECT_EQ(closed, std::vector<ms>{*c.closed_at}) << c.name;
        } else {
            EXPECT_TRUE(closed.empty()) << c.name;
            EXPECT_TRUE(w.ended_by_limit) << c.name;
        }
    }
}

TEST(CloseDetector, CancellationIsSeenInEveryPhase) {
    struct Case {
        ms at;
        const char* log;
    } cases[] = {
        {1s, "[CLOSE] Detector cancelled for F1"},
        {10s, "[CLOSE] Detector cancelled for F1"},
        {22s, "[CLOSE] Detector cancelled during grace period for F1"},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        World w;
        w.script = [&](ms t) {
            w.processes->set_alive(600, t < 20s);
            w.windows->set(t < 20s ? std::vector<platform::TopWindow>{{"doc.odt", 600}}
                                   : std::vector<platform::TopWindow>{});
            if (t >= c.at) w.cancel->store(true);
        };
        w.run(std::nullopt, std::nullopt);
        EXPECT_TRUE(w.reports.empty()) << c.at.count();
        EXPECT_TRUE(log.contains(c.log)) << c.at.count();
        EXPECT_FALSE(w.ended_by_limit);
        EXPECT_LE(w.now - c.at, 2s) << c.at.count();
    }
}

TEST(CloseDetector, TheHandleCancelsARunningDetectorAndDroppingItDoesNot) {
    base::TaskRuntime runtime;
    World w;
    std::atomic<bool> stop_all{false};
    std::atomic<int> sleeps[2] = {0, 0};
    const auto platform_of = [&](int i) {
        DetectorPlatform p;
        p.holders = w.holders;
        p.processes = w.processes;
        p.windows = w.windows;
        p.sleep = [&, i](ms) {
            ++sleeps[i];
            std::this_thread::sleep_for(1ms);
            return !stop_all.load();
        };
        return p;
    };
    auto cb = [](const std::string&, const std::string&, const std::optional<std::string>&) {};
    CloseDetectorHandle handle =
        spawn_close_detector(runtime, w.doc, "F1", 1, std::nullopt, cb, w.conflict, std::nullopt, platform_of(0));
    {
        CloseDetectorHandle dropped =
            spawn_close_detector(runtime, w.doc, "F2", 1, std::nullopt, cb, w.conflict, std::nullopt, platform_of(1));
    }
    std::this_thread::sleep_for(50ms);
    handle.cancel();
    handle.cancel();  // harmless
    std::this_thread::sleep_for(20ms);
    const int cancelled_seen = sleeps[0].load(), dropped_seen = sleeps[1].load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sleeps[0].load(), cancelled_seen);
    EXPECT_GT(sleeps[1].load(), dropped_seen);
    stop_all = true;
    runtime.stop();
}

// A title names the file only as a name of its own, not inside a longer
// one: another document, a backup, a copy.
TEST(WindowSearch, ATitleNamesTheFileOnlyAsANameOfItsOwn) {
    const struct {
        const char* title;
        bool names;
    } cases[] = {
        {"report.odt - LibreOffice Writer", true},
        {"*report.odt — Writer", true},
        {"[report.odt] (read-only)", true},
        {"Re: report.odt", true},
        {"REPORT.ODT", true},
        {"old_report.odt - LibreOffice Writer", false},
        {"my-report.odt - Writer", false},
        {"report.odt.bak - Text Editor", false},
        {"report.odt~ - Text Editor", false},
        {"éreport.odt - Writer", false},
        {"2report.odt - Writer", false},
        {"report.odt2 - Writer", false},
        {"old_report.odt and report.odt - Compare", true},
    };
    for (const auto& c : cases) {
        const auto got = find_window_by_title({{c.title, 42}}, "report.odt");
        EXPECT_EQ(got.has_value(), c.names) << c.title;
    }
}

TEST(WindowSearch, TitlesAreMatchedWithoutLetterCaseAndNeedAProcess) {
    const std::vector<platform::TopWindow> windows = {
        {"Report.DOCX - Word", 0}, {"report.docx - Word", 10}, {"Été.odt — Writer", 11}, {"", 12}};
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {{"REPORT.docx", 10}, {"été.ODT", 11}, {"", 10}, {"missing", std::nullopt}};
    for (const auto& c : cases) {
        auto got = find_window_by_title(windows, c.text);
        ASSERT_EQ(got.has_value(), c.pid.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->pid, *c.pid) << c.text;
        }
    }
}

}  // namespace
}  // namespace kestro_vadu::watcher
