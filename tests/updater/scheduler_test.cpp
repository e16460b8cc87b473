/*
 * Runs auto_update_loop with its timer, its check and its exit replaced by functions that record
 * what they were asked, so days of schedule pass in an instant. A test scripts the results of the
 * checks and sets how many waits may succeed; the list of waits then shows which way each cycle
 * went: a day after a check, an hour when busy, a short delay before the exit. Sessions and
 * requests placed in the fake application make it busy. The last test uses the real timer on a
 * runtime task instead.
 */
#include "updater/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "bridge/pending_requests.h"
#include "cache/local_files.h"
#include "support/fake_application.h"
#include "support/log_capture.h"

namespace kestro_vadu::updater {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Outcome = base::Result<CheckOutcome>;

constexpr const char* kInfo = "INFO kestro_vadu_lib::updater] ";

// Plays the runtime's timer and the check: waits return at once and are
// recorded; the loop's waits run out after a given number, which ends it as
// a stop of the agent would.
struct Harness {
    testing::FakeApplication app;
    // Guards the records below, since the exit that follows a launch may run on another thread
    // than the loop.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t loop_waits_allowed = 0;
    std::deque<std::function<Outcome()>> checks;  // one per check, in order
    std::vector<std::optional<std::string>> platforms;
    int exits = 0;

    // The functions capture this, so the harness must outlive the options and any task that still
    // holds a copy of them.
    SchedulerOptions options() {
        SchedulerOptions o;
        o.sleep = [this](std::stop_token, std::chrono::milliseconds d) {
            std::lock_guard lk(mu);
            waits.push_back(d);
            // The delay before the exit is not one of the loop's cycles, so it succeeds whatever
            // the allowance.
            if (d == kExitDelay) return true;
            // The wait just recorded is already counted: with 2 allowed, the first two return true
            // and the third returns false, though it still appears in the list.
            return waits.size() <= loop_waits_allowed;
        };
        o.check = [this](std::string_view version, const std::optional<std::string>& platform, std::stop_token) {
            EXPECT_EQ(version, "1.0.0");
            std::function<Outcome()> next;
            {
                std::lock_guard lk(mu);
                platforms.push_back(platform);
                // Copied, because the pop below destroys the original, and called after the lock
                // is released.
                next = checks.front();
                // The last entry stays, so one scripted result serves any number of checks.
                // front() on an empty deque is undefined, so a test that can reach a check has to
                // push one first.
                if (checks.size() > 1) checks.pop_front();
            }
            return next();
        };
        o.exit_app = [this] {
            std::lock_guard lk(mu);
            ++exits;
            cv.notify_all();
        };
        return o;
    }
    void run(std::size_t allowed) {
        loop_waits_allowed = allowed;
        // An empty stop token can never be triggered, so the loop has to end through a refused
        // wait or a launch.
        auto_update_loop(app, options(), {});
    }
    // The session pointer is null, which is enough as long as the code under test counts the
    // entries without looking into them.
    void add_session() { app.state().sessions->lock()->emplace("files.example.org|7", nullptr); }
    void add_request() {
        app.state().pending_vadu_requests->lock()->push_back({"7", "0", "https://files.example.org", std::nullopt, 1});
    }
};

Outcome nothing_launched() {
    return CheckOutcome{};
}

TEST(Scheduler, FirstChecksFifteenSecondsAfterSetupThenDaily) {
    Harness h;
    LogCapture log;
    h.checks.push_back(nothing_launched);
    // The 15 s wait leads to the first check, the first daily wait to the second, and the second
    // daily wait is refused: three waits but two checks.
    h.run(2);
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 86400s, 86400s}));
    EXPECT_EQ(h.platforms, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(log.count(std::string(kInfo) + "[UPDATER] Auto-update check: version=1.0.0 platform=None"), 2u);
    EXPECT_EQ(h.exits, 0);
}

TEST(Scheduler, TheLastIdentitysHostIsThePlatform) {
    Harness h;
    LogCapture log;
    *h.app.state().identity->lock() = cache::PersistedIdentity{"files.example.org", "ann", "12"};
    h.checks.push_back(nothing_launched);
    h.run(1);
    EXPECT_EQ(h.platforms, (std::vector<std::optional<std::string>>{"files.example.org"}));
    EXPECT_TRUE(log.contains("[UPDATER] Auto-update check: version=1.0.0 platform=Some(\"files.example.org\")"));
}

TEST(Scheduler, PlatformLogForm) {
    EXPECT_EQ(platform_log_form(std::nullopt), "None");
    // A platform that is present but empty must stay distinct from an absent one.
    EXPECT_EQ(platform_log_form(""), "Some(\"\")");
    EXPECT_EQ(platform_log_form("a\"b\\c"), "Some(\"a\\\"b\\\\c\")");
}

TEST(Scheduler, LiveSessionsOrWaitingRequestsDeferTheCheckByAnHour) {
    struct Case {
        int sessions, requests;
        const char* line;
    };
    const Case cases[] = {
        {1, 0, "[UPDATER] Deferring update check for 60 min: 1 active session(s), 0 queued request(s)"},
        {0, 1, "[UPDATER] Deferring update check for 60 min: 0 active session(s), 1 queued request(s)"},
        {0, 2, "[UPDATER] Deferring update check for 60 min: 0 active session(s), 2 queued request(s)"},
    };
    for (const auto& c : cases) {
        Harness h;
        LogCapture log;
        for (int i = 0; i < c.sessions; ++i) h.add_session();
        for (int i = 0; i < c.requests; ++i) h.add_request();
        h.checks.push_back(nothing_launched);
        h.run(2);
        EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 3600s, 3600s})) << c.line;
        // The scripted check records a platform at every call, so an empty list proves that it was
        // never reached.
        EXPECT_TRUE(h.platforms.empty()) << c.line;
        EXPECT_EQ(log.count(std::string(kInfo) + c.line), 2u) << c.line;
    }
}

TEST(Scheduler, ACheckRunsOnceTheLastSessionHasEnded) {
    Harness h;
    h.add_session();
    h.checks.push_back(nothing_launched);
    // The session ends during the deferral.
    auto options = h.options();
    // Taken out before the member is replaced and captured by value; a wrapper calling
    // options.sleep itself would recurse without end.
    auto sleep = options.sleep;
    options.sleep = [&h, sleep](std::stop_token st, std::chrono::milliseconds d) {
        // Cleared as the loop asks for its hour, so the next look finds nothing open and goes on
        // to the check.
        if (d == kBusyRetryDelay) h.app.state().sessions->lock()->clear();
        return sleep(st, d);
    };
    // run() would build fresh options and lose the wrapper, so the allowance is set by hand.
    h.loop_waits_allowed = 2;
    auto_update_loop(h.app, options, {});
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 3600s, 86400s}));
    EXPECT_EQ(h.platforms.size(), 1u);
}

TEST(Scheduler, AFailedCheckIsWarnedAndRetriedTheNextDay) {
    Harness h;
    LogCapture log;
    h.checks.push_back([] { return Outcome(base::Error("failed to fetch update manifest: boom")); });
    h.run(1);
    EXPECT_TRUE(log.contains(
        "WARN kestro_vadu_lib::updater] [UPDATER] Auto-update check failed: failed to fetch update manifest: boom"));
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 86400s}));
}

TEST(Scheduler, AnInstallerHeldBackByEditingIsRetriedInAnHour) {
    Harness h;
    LogCapture log;
    // The application is idle here: the counts 2 and 1 in the log can come only from the check's
    // own outcome.
    h.checks.push_back([] { return Outcome(CheckOutcome{false, BusyCounts{2, 1}}); });
    h.run(1);
    EXPECT_TRUE(log.contains("[UPDATER] Deferring update check for 60 min: 2 active session(s), 1 queued request(s)"));
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 3600s}));
}

TEST(Scheduler, ALaunchEndsTheLoopAndTheAgentTwoAndAHalfSecondsLater) {
    Harness h;
    LogCapture log;
    h.checks.push_back([] { return Outcome(CheckOutcome{true, std::nullopt}); });
    // Ten waits would be allowed, so it is the launch that ends the loop and not the allowance.
    h.run(10);
    EXPECT_TRUE(log.contains(std::string(kInfo) + "[UPDATER] Auto-update launched, quitting application"));
    // Held to the end of the test, so the lists compared below are read under the lock as well.
    std::unique_lock lk(h.mu);
    // The predicate also covers an exit that came before this wait began; 10 s is just a ceiling.
    ASSERT_TRUE(h.cv.wait_for(lk, 10s, [&] { return h.exits == 1; }));
    // No further cycle: the first wait, then only the exit task's.
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{15s, 2500ms}));
    EXPECT_EQ(h.platforms.size(), 1u);
}

TEST(Scheduler, AStopDuringTheFirstWaitEndsTheLoopWithoutACheck) {
    Harness h;
    h.checks.push_back(nothing_launched);
    h.run(0);
    EXPECT_TRUE(h.platforms.empty());
}

TEST(Scheduler, TheRuntimesTimerEndsTheLoopAtOnceWhenTheAgentStops) {
    testing::FakeApplication app;
    SchedulerOptions o;
    o.sleep = &base::sleep_or_stop;  // the real timer: the first wait is 15 s
    o.check = [](std::string_view, const std::optional<std::string>&, std::stop_token) { return nothing_launched(); };
    std::atomic<bool> ended{false};
    app.runtime().spawn("updater", [&](std::stop_token st) {
        auto_update_loop(app, o, st);
        ended = true;
    });
    const auto start = std::chrono::steady_clock::now();
    app.runtime().stop();
    // Read straight after stop(), so stop() must not return before the task has finished.
    EXPECT_TRUE(ended);
    // The limit is well below the first wait of 15 s, so passing means that the stop broke the
    // wait off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kestro_vadu::updater
