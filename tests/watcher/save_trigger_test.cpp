// The save watcher's timing: the 2 s debounce after the last change and the
// last-write check after a gap in the loop, driven with made-up times.
#include "watcher/save_trigger.h"

#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.h"

// The scripts below name only the members they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro_vadu::watcher {
namespace {

namespace kt = kestro_vadu::testing;
using namespace std::chrono_literals;
using Action = SaveTrigger::Action;
using ms = std::chrono::milliseconds;

struct Fired {
    ms at;
    Action action;
};

// Runs loop turns every 200 ms from 0 to `until`; `changes` are the times of
// change notices (each is seen in the turn that covers it); `gaps` are turns
// after which the clock jumps (a sleep); the file's time is `mtime(now)`.
struct Script {
    std::vector<ms> changes;
    ms until = 10s;
    std::vector<std::pair<ms, ms>> gaps;  // (at, length)
    std::function<std::optional<FileTime>(ms)> mtime = [](ms) { return std::optional<FileTime>(1); };
    std::optional<FileTime> remembered = FileTime{1};
};

std::vector<Fired> run(const Script& s) {
    SaveTrigger t(0ns, s.remembered);
    std::vector<Fired> fired;
    std::size_t next_change = 0;
    ms now = 0ms, offset = 0ms;
    std::set<ms> gap_done;
    for (ms turn = 200ms; turn <= s.until; turn += 200ms) {
        while (next_change < s.changes.size() && s.changes[next_change] <= turn) {
            t.on_change(s.changes[next_change] + offset);
            ++next_change;
        }
        for (const auto& [at, length] : s.gaps)
            if (at == turn && !gap_done.count(at)) {
                offset += length;
                gap_done.insert(at);
            }
        now = turn + offset;
        const ms seen = now;
        auto a = t.end_turn(now, [&] { return s.mtime(seen); });
        if (a != Action::None) fired.push_back({now, a});
    }
    return fired;
}

TEST(SaveTrigger, DebounceCountsFromTheLastChange) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::pair<ms, ms>> window;  // each firing must fall in [from, to]
    } cases[] = {
        {"saves 0.5 s apart for 3 s",
         {.changes = {0ms, 500ms, 1000ms, 1500ms, 2000ms, 2500ms, 3000ms}},
         {{5000ms, 5200ms}}},
        {"a single save", {.changes = {1000ms}}, {{3000ms, 3200ms}}},
        {"two saves far apart", {.changes = {1000ms, 6000ms}}, {{3000ms, 3200ms}, {8000ms, 8200ms}}},
        {"no save", {}, {}},
    };
    for (const auto& c : cases) {
        auto fired = run(c.script);
        ASSERT_EQ(fired.size(), c.window.size()) << c.name;
        for (std::size_t i = 0; i < fired.size(); ++i) {
            EXPECT_EQ(fired[i].action, Action::Debounced) << c.name;
            EXPECT_GE(fired[i].at, c.window[i].first) << c.name;
            EXPECT_LE(fired[i].at, c.window[i].second) << c.name;
        }
    }
}

TEST(SaveTrigger, AfterAGapTheFileTimeDecides) {
    const auto changed_after = [](ms when) {
        return [when](ms now) -> std::optional<FileTime> { return now >= when ? FileTime{2} : FileTime{1}; };
    };
    struct Case {
        const char* name;
        Script script;
        std::vector<Action> want;
    } cases[] = {
        // Saved just before an hour's sleep, debounce not run out: one sync
        // on wake and no second one from the dropped pending change.
        {"modified before sleep",
         {.changes = {1000ms}, .gaps = {{1200ms, 3600s}}, .mtime = changed_after(0ms), .remembered = FileTime{1}},
         {Action::ModifiedInSleep}},
        {"unchanged, nothing pending", {.gaps = {{1200ms, 3600s}}}, {}},
        // The pending change is older than the debounce after the gap.
        {"unchanged, change pending", {.changes = {1000ms}, .gaps = {{1200ms, 3600s}}}, {Action::Debounced}},
        {"a gap of exactly 15 s is none", {.gaps = {{1200ms, 15s - 200ms}}, .mtime = changed_after(0ms)}, {}},
        {"just over 15 s is a wake",
         {.gaps = {{1200ms, 15s - 199ms}}, .mtime = changed_after(0ms)},
         {Action::ModifiedInSleep}},
        // Unreadable at start: the first wake with a readable file syncs.
        {"unknown at start",
         {.gaps = {{1200ms, 60s}}, .mtime = [](ms) { return std::optional<FileTime>(1); }, .remembered = std::nullopt},
         {Action::ModifiedInSleep}},
        {"unreadable on wake", {.gaps = {{1200ms, 60s}}, .mtime = [](ms) { return std::optional<FileTime>{}; }}, {}},
    };
    for (const auto& c : cases) {
        kt::LogCapture log;
        auto fired = run(c.script);
        std::vector<Action> got;
        for (const auto& f : fired) got.push_back(f.action);
        EXPECT_EQ(got, c.want) << c.name;
        const bool woke = !c.script.gaps.empty() && c.script.gaps.front().second > 15s - 200ms;
        EXPECT_EQ(log.contains("[WATCHER] System wake detected, checking file state"), woke) << c.name;
        EXPECT_EQ(log.contains("[WATCHER] File modified during sleep, syncing"),
                  !c.want.empty() && c.want.front() == Action::ModifiedInSleep)
            << c.name;
    }
}

TEST(SaveTrigger, EachTriggerRemembersTheFileTimeItRead) {
    SaveTrigger t(0ns, FileTime{1});
    t.on_change(0ns);
    ASSERT_EQ(t.end_turn(2s, [] { return FileTime{5}; }), Action::Debounced);
    EXPECT_EQ(t.remembered(), FileTime{5});
    // A wake with the time just remembered starts nothing.
    EXPECT_EQ(t.end_turn(2s + 16s, [] { return FileTime{5}; }), Action::None);
    t.on_change(20s);
    ASSERT_EQ(t.end_turn(22s, [] { return std::optional<FileTime>{}; }), Action::Debounced);
    EXPECT_EQ(t.remembered(), std::nullopt);
    // A clock that went backwards is no gap.
    EXPECT_EQ(t.end_turn(1s, [] { return FileTime{9}; }), Action::None);
}

TEST(SaveTrigger, AnIdleLoopWaitsLongAndAPendingChangeWakesItAtItsDeadline) {
    SaveTrigger t(0ns, FileTime{1});
    EXPECT_EQ(t.next_wait(0ns, 5000ms), 5000ms);
    t.on_change(1s);
    struct Case {
        std::chrono::nanoseconds now;
        ms want;
    } cases[] = {{1s, 200ms}, {2900ms, 100ms}, {3s - 1ns, 1ms}, {3s, 0ms}, {4s, 0ms}};
    for (const auto& c : cases) EXPECT_EQ(t.next_wait(c.now, 200ms), c.want) << c.now.count();
}

}  // namespace
}  // namespace kestro_vadu::watcher
