// The editing sessions' pure rules: how long an application gets to take
// the file, how an application is named, what a cached copy is worth, and
// the wait for the application's lock with a clock the test moves.

#include <gtest/gtest.h>

#include "editor/cache_decision.h"
#include "editor/launcher.h"
#include "editor/open_session.h"
#include "editor/session.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kestro_vadu::editor {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The extension is what follows the last dot, compared without regard to case. So "a.docx.bak"
// counts as bak and gets 5 seconds, while "odt" has no dot and therefore no extension at all,
// although it spells one. "data.csv" is in the long group because a spreadsheet program may be
// what opens it.
TEST(LockDeadline, office_documents_get_25_seconds_and_everything_else_5) {
    const struct {
        const char* name;
        int seconds;
    } cases[] = {
        {"report.docx", 25},   {"REPORT.DOCX", 25}, {"sheet.Ods", 25}, {"slides.pptm", 25},
        {"base.accdb", 25},    {"notes.one", 25},   {"data.csv", 25},  {"notes.txt", 5},
        {"archive.tar.gz", 5}, {"Makefile", 5},     {"trailing.", 5},  {".hidden", 5},
        {"a.docx.bak", 5},     {"odt", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(os_lock_deadline(c.name).count(), c.seconds) << c.name;
}

// Only the exact spellings ".exe" and ".EXE" are cut, so "App.Exe" stays whole. Repeated ".exe"
// endings go first and ".EXE" after them, with no second round: "/opt/x.EXE.exe" loses both and
// gives "x", but "a.exe.EXE" loses only the last and gives "a.exe".
TEST(AppNames, executables_lose_their_exe_suffixes_and_entries_win_when_they_have_a_name) {
    const struct {
        const char* executable;
        const char* shown;
    } exes[] = {
        {"/usr/bin/gedit", "gedit"},
        {"Tool.EXE", "Tool"},
        {"x.exe.exe", "x"},
        {"App.Exe", "App.Exe"},
        {"a.exe.EXE", "a.exe"},
        {"/opt/x.EXE.exe", "x"},
        {"soffice.bin", "soffice.bin"},
        {"", ""},
    };
    for (const auto& c : exes) EXPECT_EQ(exe_display_name(c.executable), c.shown) << c.executable;

    EXPECT_EQ(app_display_name(std::string("LibreOffice Writer"), "/usr/lib/libreoffice/program/soffice.bin"),
              "LibreOffice Writer");
    EXPECT_EQ(app_display_name(std::string("  Text Editor \t"), "/usr/bin/gedit"), "Text Editor");
    // Once the control character and the blanks are gone nothing is left, so the entry counts as
    // having no name and the executable's file name is shown.
    EXPECT_EQ(app_display_name(std::string(" \x01 "), "/usr/bin/gedit"), "gedit") << "a name of nothing falls back";
    EXPECT_EQ(app_display_name(std::nullopt, "/usr/bin/ged\nit"), "gedit");
}

// Only the control character itself goes, so the printable rest of an escape sequence, such as
// "[31m", stays as text. The filter has to look at whole code points: U+0085 and the no-break
// space both begin with the byte C2 in UTF-8, yet the first is dropped with both its bytes and the
// second kept.
TEST(AppNames, control_characters_never_reach_the_log_the_panel_or_a_user_agent) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Writer\r\nX-Evil: 1", "WriterX-Evil: 1"},
        {"\x1b[31mRed\x1b[0m", "[31mRed[0m"},
        {"Tab\there", "Tabhere"},
        {"del\x7f", "del"},
        {"c1\xc2\x85next", "c1next"},                          // U+0085 NEXT LINE
        {"caf\xc3\xa9 \xc2\xa0ok", "caf\xc3\xa9 \xc2\xa0ok"},  // é and a no-break space stay
        {"  spaces kept  ", "  spaces kept  "},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
}

TEST(CachedCopy, the_decision_follows_server_baseline_and_marker) {
    const std::string a = "0cc175b9c0f1b6a831c399e269772661";
    const std::string b = "92eb5ffee6ae2fec3ad71c777531578f";
    const std::string c = "4a8a08f09d37b73795649038408b5f33";
    // The same digest as a, in capitals and with blanks around it, so that a byte-for-byte
    // comparison would fail the rows that use it.
    const std::string a_upper_blank = " 0CC175B9C0F1B6A831C399E269772661\n";
    using D = CacheDecision;
    // The local copy hashes to a in each row. The server's hash is compared first, then the
    // baseline, and the marker counts only when there is no baseline: in {b, c, a} the marker
    // matches the copy, but the differing baseline already means unsent edits.
    const struct {
        std::optional<std::string> server, baseline, marker;
        D expected;
        const char* why;
    } cases[] = {
        {a_upper_blank, std::nullopt, std::nullopt, D::Current, "equal to the server, case and blanks aside"},
        {a, b, c, D::Current, "the server's version wins over any record"},
        {b, a, std::nullopt, D::Refresh, "equal to the baseline: the server moved on"},
        {std::nullopt, a_upper_blank, std::nullopt, D::Refresh, "no server hash, equal to the baseline"},
        {b, c, a, D::KeepUnsent, "a baseline the copy left behind: unsent edits, whatever the marker says"},
        {b, std::nullopt, a, D::Refresh, "no baseline, the marker vouches for the copy"},
        {b, std::nullopt, c, D::RefreshKeepingCopy, "no baseline, the marker knows another version"},
        {b, std::nullopt, std::nullopt, D::RefreshKeepingCopy, "nothing tells: set the copy aside"},
    };
    for (const auto& t : cases) {
        // Keeps a missing hash apart from an empty one. The views point into the table's strings,
        // which outlive the call.
        auto v = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
            if (!s) return std::nullopt;
            return std::string_view(*s);
        };
        EXPECT_EQ(classify_cached_copy(a, v(t.server), v(t.baseline), v(t.marker)), t.expected) << t.why;
    }
}

// The comparison neither trims nor folds case, so " 0", "00" and "NULL" pass through as real ids.
TEST(FolderIds, only_exact_empty_zero_and_null_give_way_to_the_fallback) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", "P"}, {"0", "P"}, {"null", "P"}, {"NULL", "NULL"}, {" 0", " 0"}, {"00", "00"}, {"42", "42"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_folder_id(c.in, "P"), c.out) << "'" << c.in << "'";
}

TEST(QuotedForm, names_are_written_as_a_debug_rendering_does) {
    EXPECT_EQ(quoted_form("Report \"Q3\".docx"), R"("Report \"Q3\".docx")");
    EXPECT_EQ(quoted_form("a\\b\n\x01"), R"("a\\b\n\u{1}")");
    EXPECT_EQ(debug_form(std::nullopt), "None");
    EXPECT_EQ(debug_form(std::string("x")), "Some(\"x\")");
}

// A probe that answers from a script, one answer per call, the last one
// repeated; it records when (on the fake clock) it was asked.
struct ScriptedProbe {
    std::vector<watcher::InUseProbe> answers;
    // Must be the clock handed to the wait, and set before the first call, since each call reads
    // it.
    const FakeClock* clock = nullptr;
    std::vector<std::chrono::steady_clock::time_point> at;
    // The returned function refers to this object, which must stay in place for as long as the
    // function is used.
    InUseProbeFn fn() {
        return [this](const std::filesystem::path&) {
            at.push_back(clock->steady_now());
            // The call was recorded just above, so at.size() - 1 is its index from zero. The
            // script needs at least one answer, because answers.size() - 1 would wrap around on an
            // empty one.
            const std::size_t i = std::min(at.size() - 1, answers.size() - 1);
            return answers[i];
        };
    }
};

watcher::InUseProbe none() {
    return {{}, "none", false};
}
watcher::InUseProbe held(std::string reason, std::vector<std::string> holders = {}) {
    return {std::move(holders), std::move(reason), true};
}

TEST(AppLockWait, a_holder_seen_at_any_probe_locks_and_names_the_holders) {
    FakeClock clock;
    testing::LogCapture log;
    // Probes at 0, 0.25 and 0.5 s: the third answer ends the wait, which is the 0.5s in the log
    // line.
    ScriptedProbe p{{none(), none(), held("in-use", {"Text Editor", "Helper\n"})}, &clock, {}};
    EXPECT_TRUE(wait_for_app_lock("/w/doc.txt", 5s, p.fn(), clock));
    ASSERT_EQ(p.at.size(), 3u);
    EXPECT_EQ(p.at[1] - p.at[0], 250ms);
    EXPECT_TRUE(
        log.contains("[SESSION] Native app lock check for doc.txt: locked=true after 0.5s via in-use (held by "
                     "Text Editor, Helper)"))
        << "control characters of a holder's name are dropped";
}

TEST(AppLockWait, nothing_within_the_deadline_gives_no_lock_and_no_probe_past_it) {
    FakeClock clock;
    testing::LogCapture log;
    ScriptedProbe p{{none()}, &clock, {}};
    const auto start = clock.steady_now();
    EXPECT_FALSE(wait_for_app_lock("/w/doc.txt", 5s, p.fn(), clock));
    // 5 s in steps of 250 ms make 20 intervals, and the probe at 0 adds one. The last falls
    // exactly on the deadline, which still counts as within it.
    EXPECT_EQ(p.at.size(), 21u) << "probes at 0, 0.25 … 5.0 s";
    EXPECT_EQ(p.at.back() - start, 5s);
    EXPECT_TRUE(log.contains("locked=false after 5.0s (timeout 5s) — no server lock"));
}

TEST(AppLockWait, a_write_share_block_counts_only_when_it_persists) {
    {
        FakeClock clock;
        testing::LogCapture log;
        // The second answer withdraws the block, and being the last it repeats until the 1 s runs
        // out, so no lock is reported.
        ScriptedProbe p{{held("write-share"), none()}, &clock, {}};
        EXPECT_FALSE(wait_for_app_lock("/w/doc.txt", 1s, p.fn(), clock));
        EXPECT_EQ(p.at[1] - p.at[0], 400ms) << "confirmed 400 ms later";
    }
    {
        FakeClock clock;
        testing::LogCapture log;
        ScriptedProbe p{{held("write-share"), held("write-share")}, &clock, {}};
        EXPECT_TRUE(wait_for_app_lock("/w/doc.txt", 1s, p.fn(), clock));
        EXPECT_EQ(p.at.size(), 2u);
        // The time runs from the first sighting at 0, not from the confirmation, so it includes
        // the 400 ms between the two probes.
        EXPECT_TRUE(log.contains("locked=true after 0.4s via write-share"));
    }
}

}  // namespace
}  // namespace kestro_vadu::editor
