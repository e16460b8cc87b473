// Reading, setting aside and atomically writing the registry file.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache/registry.h"
#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;
using nlohmann::json;
using std::chrono::milliseconds;

// Checks what becomes of the registry file as a whole when its content is bad, when it cannot be
// read and when a write fails. Text that does not parse is moved aside and a new registry started,
// but a file that cannot be read as text stays where it is and blocks every change tried here. The
// tests put the bad file or an obstacle in place, call the registry functions, then compare the
// folder and the log. A fake clock makes the set-aside names and the waits between renames exact;
// the test with threads runs without it.
constexpr std::int64_t kNow = 1'700'000'000;

class RegistryFile : public ::testing::Test {
protected:
    kt::TempHome home;
    kt::FakeClock clock{whole_second(kNow)};
    kt::LogCapture log;

    fs::path file() const { return home.data_folder() / "active_sessions.json"; }
    // The name ends in the clock's whole seconds, here unreadable-1700000000, so a test knows it
    // beforehand.
    fs::path set_aside_file() const {
        return home.data_folder() / ("active_sessions.json.unreadable-" + std::to_string(kNow));
    }
    json on_disk() const { return json::parse(kt::read_file(file())); }
    // Saving reads the existing registry first, and that read is what discovers a bad file. The
    // new entry is filed as "h.example|B".
    void save_b() { save_persisted_session("B", "https://h.example", false, "/p/b.docx", "b.docx", "7", "hb", clock); }
};

TEST_F(RegistryFile, AnUnparsableRegistryIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // part of the parse error in the log line
    };
    // One faulty entry condemns the whole file, even beside a good one. The empty file counts as
    // unparsable too, but its empty error part matches any log line, so its wording is not
    // checked.
    const Case cases[] = {
        {"entry lacks locked", R"({"h|A": {"file_id": "A", "platform_url": "h"}})", "missing field `locked`"},
        {"member twice in one entry",
         R"({"h|A": {"file_id": "A", "file_id": "B", "platform_url": "h", "locked": true}})",
         "duplicate field `file_id`"},
        {"locked is a text", R"({"h|A": {"file_id": "A", "platform_url": "h", "locked": "yes"}})", "invalid type"},
        {"file id is a number", R"({"h|A": {"file_id": 5, "platform_url": "h", "locked": true}})", "invalid type"},
        {"former ids null",
         R"({"h|A": {"file_id": "A", "platform_url": "h", "locked": true, "former_server_ids": null}})",
         "expected a sequence"},
        {"former id not a text",
         R"({"h|A": {"file_id": "A", "platform_url": "h", "locked": true, "former_server_ids": ["x", 3]}})",
         "invalid type"},
        {"one bad entry among good ones",
         R"({"h|B": {"file_id": "B", "platform_url": "h", "locked": true}, "h|A": {"file_id": "A"}})", "missing field"},
        {"top level is an array", R"([{"file_id": "A", "platform_url": "h", "locked": true}])", "expected a map"},
        {"text after the object", R"({} x)", "line 1"},
        {"not JSON", "garbage", "line 1"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock stands still, so every case gets the same set-aside name. Left in place, the
        // file of the previous case would push this one to a name with a suffix.
        fs::remove(set_aside_file());
        kt::write_file(file(), c.text);
        const auto before = log.count("Session registry is unreadable");

        save_b();

        ASSERT_TRUE(fs::exists(set_aside_file()));
        EXPECT_EQ(kt::read_file(set_aside_file()), c.text) << "set aside untouched";
        json j = on_disk();
        // Only the entry just saved may be there: the good "h|B" of the mixed case is not carried
        // over.
        EXPECT_EQ(j.size(), 1u);
        EXPECT_TRUE(j.contains("h.example|B"));
        ASSERT_EQ(log.count("Session registry is unreadable"), before + 1);
        const std::string line = last_line_with(log, "Session registry is unreadable");
        EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        EXPECT_NE(line.find("set aside as " + set_aside_file().string() + ", starting a new one"), std::string::npos)
            << line;
    }
}

TEST_F(RegistryFile, ASetAsideFileIsNeverReplaced) {
    kt::write_file(file(), "first bad");
    save_b();
    kt::write_file(file(), "second bad");
    save_b();  // same second on the clock
    EXPECT_EQ(kt::read_file(set_aside_file()), "first bad");
    // The plain name is taken by the first bad file, so the second goes to
    // unreadable-1700000000-1.
    fs::path second = set_aside_file();
    second += "-1";
    EXPECT_EQ(kt::read_file(second), "second bad");
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(RegistryFile, AnUnreadableRegistryStaysAndNothingIsChanged) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Both fail before any parsing: the byte 0xff never occurs in UTF-8, and a folder has no text
    // to read.
    const Case cases[] = {
        {"text that is not UTF-8", [&] { kt::write_file(file(), "{\"h|A\": {\"file_id\": \"\xff\"}}"); }},
        {"a folder in its place", [&] { fs::create_directories(file() / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The registry path may be a folder with content, which a plain remove would refuse.
        fs::remove_all(file());
        c.make();
        // The whole folder is compared, so a stray temporary or set-aside file would show as well.
        const auto tree_before = tree(home.data_folder());
        const auto errors_before = log.count("[CACHE] Cannot read the session registry");

        // Two writers and two readers follow, each reading the registry once, hence the four new
        // log lines below.
        save_b();
        restore_persisted_session(PersistedSession{"C", "https://h.example", true, {}, {}, {}, {}, {}, {}}, clock);
        EXPECT_EQ(find_persisted_session("h.example", "A", clock), std::nullopt);
        EXPECT_TRUE(take_stale_sessions(clock).empty());

        EXPECT_EQ(tree(home.data_folder()), tree_before) << "nothing written, nothing set aside";
        EXPECT_EQ(log.count("[CACHE] Cannot read the session registry " + file().string()), errors_before + 4)
            << "logged at each access";
    }
}

TEST_F(RegistryFile, RenamesThatKeepFailingTakeFiveAttemptsAndLeaveNoTemporaryFile) {
    // A non-empty folder where the registry goes: every rename over it fails.
    kt::write_file(file() / "keep.txt", "kept");
    SessionRegistry reg;
    reg["h.example|A"] = PersistedSession{"A", "https://h.example", true, {}, {}, {}, {}, {}, {}};
    {
        // persist_session_registry is called here with the registry lock already held, as the
        // caller's part.
        std::lock_guard lk(registry_lock());
        persist_session_registry(reg, clock);
    }
    // The waits grow by 20 ms each time, 300 ms in all, and the whole series leaves a single error
    // line.
    EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(60),
                                                         milliseconds(80), milliseconds(100)}));
    EXPECT_FALSE(fs::exists(home.data_folder() / "active_sessions.json.tmp"));
    EXPECT_EQ(kt::read_file(file() / "keep.txt"), "kept");
    EXPECT_EQ(log.count("[CACHE] Failed to write persisted sessions: "), 1u);
}

TEST_F(RegistryFile, AFailedTemporaryWriteKeepsThePreviousContent) {
    save_b();
    const std::string before = kt::read_file(file());
    // The temporary file cannot be created where a folder stands.
    fs::create_directories(home.data_folder() / "active_sessions.json.tmp" / "x");
    // The save must fail while it writes the temporary file, so C never reaches the registry and
    // the bytes stay equal.
    save_persisted_session("C", "https://h.example", false, "/p/c.docx", "c.docx", "7", std::nullopt, clock);
    EXPECT_EQ(kt::read_file(file()), before);
    EXPECT_TRUE(clock.sleeps().empty()) << "no rename is tried without a complete temporary file";
    EXPECT_EQ(log.count("[CACHE] Failed to write persisted sessions: "), 1u);
}

TEST_F(RegistryFile, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each call reads the whole file, changes one entry and writes the whole file back.
            // Unless one lock covers all three steps, a thread could write back an older copy and
            // wipe out another's entry.
            for (int i = 0; i < kPerThread; ++i) {
                // Ids such as "2-5" are unique to a thread and a round, so no two threads touch
                // the same entry and a loss can only come from the shared file.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                save_persisted_session(id, "https://h.example", true, "/p/" + id, id, "7", std::nullopt);
                set_persisted_synced_hash("h.example", id, "hash-" + id);
                if (i % 2 == 1) set_persisted_server_file_id("h.example", id, "srv-" + id);
            }
        });
    // All writers must be done before the file is read.
    for (auto& th : threads) th.join();

    json j = on_disk();
    // 6 threads times 8 rounds make 48 entries.
    ASSERT_EQ(j.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const std::string id = std::to_string(t) + "-" + std::to_string(i);
            const json& e = j["h.example|" + id];
            EXPECT_EQ(e["last_synced_hash"], "hash-" + id);
            // Only odd rounds set a server id, so this catches both a lost update and one that
            // landed on the wrong entry.
            EXPECT_EQ(e.contains("server_file_id"), i % 2 == 1) << id;
        }
    EXPECT_FALSE(fs::exists(home.data_folder() / "active_sessions.json.tmp"));
}

}  // namespace
}  // namespace kestro_vadu::cache
