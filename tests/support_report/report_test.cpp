/*
 * Runs whole support reports against a fake server and checks what reached it, what was logged and
 * what stayed on disk. A run looks for files to send, settles the identity, logs in, finds the
 * root folder, creates the nested folders, then sends compressed copies and clears them away. The
 * fixture supplies the server, log, clock and folders the tests work with. Files have to be
 * written before submit(), because a run without them ends before its first request. The last test
 * covers computer_name on its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/dead_port.h"
#include "support/fake_credential_store.h"
#include "support/fake_platform.h"
#include "support_report/report.h"
#include "support_report/support_fixture.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::read_file;
using testing::Reply;
using testing::write_file;

// The fake clock's time as the run's folder name spells it, day first. Since that clock is not the
// real one, whole paths can be compared.
const char* const kWhen = "31_01_2025-14_05_09";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat judges a link itself, not its target. A missing path gives 0, which matches none of
    // the expected modes.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class Report : public testing::SupportFixture {
protected:
    // Without arguments a run has neither a cached identity nor a client, which leads to the
    // "PC_unknown" folder under "ro-dede".
    base::Result<std::string> submit(std::optional<cache::PersistedIdentity> identity = std::nullopt,
                                     std::optional<api::ApiClient> client = std::nullopt) {
        return submit_support_report(account(), std::move(identity), std::move(client), clock_);
    }
    api::ApiClient client_of(const std::string& base) {
        api::ApiClient c(base);
        c.set_tokens("at-1", "rt-1");
        return c;
    }
    // The names of the files stored on the server, with their decoded bytes.
    std::map<std::string, std::string> uploaded() const {
        // Keyed by name, so a later upload of the same file replaces the earlier one and the
        // sending order is lost.
        std::map<std::string, std::string> out;
        for (const auto& u : server_.uploads()) out[u.file_name] = gunzip(u.content);
        return out;
    }

    testing::FakeCredentialStore store_;
};

TEST_F(Report, IdentityOfTheAccountInUseNamesTheFolders) {
    testing::FakePlatform platform("127.0.0.2");
    platform.set_tokens("at-1", "rt-1");
    const std::string host = platform.base_url().substr(7);
    testing::DeadPort dead;
    const std::string dead_host = "127.0.0.1:" + std::to_string(dead.port());
    const cache::PersistedIdentity alice{"files.example", "alice", "42"};
    write_file(logs() / "kestro-edit-2025-01-31.log", "line\n");

    struct Case {
        const char* what;
        std::optional<cache::PersistedIdentity> identity;
        std::optional<std::string> client_base;
        std::function<void()> arrange;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"nobody", std::nullopt, std::nullopt, [] {}, std::string("ro-dede/PC_unknown/kestro-edit/PC-") + kWhen},
        {"cached identity", alice, std::nullopt, [] {},
         std::string("files.example/alice_42/kestro-edit/alice-") + kWhen},
        {"account answer wins over the cache", alice, platform.base_url(),
         [&] {
             platform.set_account({{"login", "bob"}, {"id", 7}, {"roots", nlohmann::json::array()}});
         },
         host + "/bob_7/kestro-edit/bob-" + kWhen},
        {"account call fails", alice, platform.base_url(),
         [&] {
             platform.set_account({{"error", "boom"}}, 500);
         },
         host + "/PC_unknown/kestro-edit/PC-" + kWhen},
        {"account answer lacks roots", alice, platform.base_url(),
         [&] {
             platform.set_account({{"login", "bob"}, {"id", 7}});
         },
         host + "/PC_unknown/kestro-edit/PC-" + kWhen},
        {"401 and the refresh is refused", alice, platform.base_url(),
         [&] {
             // The account answer is made whole again, so this case fails through the tokens: the
             // client still carries at-1, which the platform no longer accepts, and the refresh is
             // refused too.
             platform.set_account({{"login", "bob"}, {"id", 7}, {"roots", nlohmann::json::array()}});
             platform.set_tokens("someone-else", "rt-other");
             platform.refuse_refresh(400, R"({"error":"invalid_grant"})");
         },
         host + "/PC_unknown/kestro-edit/PC-" + kWhen},
        {"no network", alice, "https://https://" + dead_host, [] {}, dead_host + "/PC_unknown/kestro-edit/PC-" + kWhen},
        {"host text kept as written", std::nullopt, "http://LOCALHOST:" + std::to_string(dead.port()) + "/Sub", [] {},
         "LOCALHOST:" + std::to_string(dead.port()) + "/Sub/PC_unknown/kestro-edit/PC-" + kWhen},
    };
    // The cases share the platform and the support server, and what one arrange sets lasts into
    // the following cases, so their order counts.
    for (const auto& c : cases) {
        c.arrange();
        std::optional<api::ApiClient> client;
        if (c.client_base) client = client_of(*c.client_base);
        auto r = submit(c.identity, client);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
        EXPECT_EQ(*r, c.path) << c.what;
        EXPECT_EQ(server_.path_of(server_.uploads().back().folder_id), c.path) << c.what;
    }
    EXPECT_TRUE(log_.contains("[REPORT] Connecting to support server (platform=files.example, user=alice)…"));
}

TEST_F(Report, SendsEveryLogFileAndTheRegistryCompressedIntoTheRunsFolder) {
    const std::map<std::string, std::string> local = {
        {"kestro-edit-2025-01-30.log", "yesterday\n"},
        {"kestro-edit-2025-01-31.log", std::string(200'000, 'l')},
    };
    for (const auto& [name, content] : local) write_file(logs() / name, content);
    write_file(data() / "active_sessions.json", R"({"h|1":{"file_id":"1"}})");

    auto r = submit();
    ASSERT_TRUE(r.ok()) << r.error().text;
    const std::string path = std::string("ro-dede/PC_unknown/kestro-edit/PC-") + kWhen;
    EXPECT_EQ(*r, path);
    EXPECT_EQ(uploaded(), (std::map<std::string, std::string>{
                              {"kestro-edit-2025-01-30.log.gz", "yesterday\n"},
                              {"kestro-edit-2025-01-31.log.gz", std::string(200'000, 'l')},
                              {"active_sessions.json.gz", R"({"h|1":{"file_id":"1"}})"},
                          }));
    EXPECT_EQ(server_.uploads().back().file_name, "active_sessions.json.gz") << "the registry goes last";
    for (const auto& [name, content] : local) EXPECT_EQ(read_file(logs() / name), content) << "local files only read";
    EXPECT_FALSE(fs::exists(user_temp() / "ro-dede-report")) << "emptied and removed";

    std::vector<std::string> lines;
    for (const auto& l : log_.lines()) {
        if (l.find("kestro_vadu_lib::support_report]") == std::string::npos) continue;
        // The first "] " ends the log's own prefix. For "support_report] [REPORT] x" plus a line
        // break this keeps "[REPORT] x".
        const auto start = l.find("] ") + 2;
        lines.push_back(l.substr(start, l.size() - start - 1));  // without the line break
    }
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[REPORT] Collecting user identity…");
    EXPECT_EQ(lines[1], "[REPORT] Connecting to support server (platform=ro-dede, user=PC)…");
    EXPECT_EQ(lines[2], "[REPORT] Report folder: " + path);
    EXPECT_EQ(lines[6], "[REPORT] Report sent: 3 file(s) → " + path);
    // Covers the whole log, not just the filtered lines, because other modules write to it as
    // well.
    for (const auto& l : log_.lines()) {
        EXPECT_EQ(l.find(server_.password()), std::string::npos) << l;
        EXPECT_EQ(l.find(server_.token()), std::string::npos) << l;
    }
}

TEST_F(Report, FailedFilesAreLoggedAndTheOthersStillGo) {
    write_file(logs() / "a.log", "a");
    write_file(logs() / "b.log", "b");
    fs::create_directories(logs() / "broken.log");  // listed by name, unreadable as a file
    write_file(data() / "active_sessions.json", "{}");
    server_.fail_upload("b.log.gz", 500);

    auto r = submit();
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Of four files, b.log is refused by the server and broken.log cannot be read, which leaves
    // a.log and the registry. A run with some files sent still counts as a success.
    EXPECT_EQ(uploaded().size(), 2u);
    EXPECT_TRUE(uploaded().count("a.log.gz"));
    EXPECT_TRUE(log_.contains("[REPORT] Upload failed for b.log.gz: Upload failed (500 Internal Server Error)"));
    EXPECT_TRUE(log_.contains("[REPORT] Compression failed for broken.log: Cannot read " +
                              (logs() / "broken.log").string() + ": Is a directory"));
    EXPECT_TRUE(log_.contains("[REPORT] Report sent: 2 file(s) → "));
    EXPECT_FALSE(fs::exists(user_temp() / "ro-dede-report")) << "the failed upload's copy was deleted too";
}

TEST_F(Report, EveryUploadFailingFailsTheReportAndLeavesTheFolders) {
    write_file(logs() / "a.log", "a");
    write_file(data() / "active_sessions.json", "{}");
    server_.fail_upload("a.log.gz", 503);
    server_.fail_upload("active_sessions.json.gz", 503);

    auto r = submit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "All file uploads failed — check your network connection");
    // The run's four levels, ro-dede, PC_unknown, kestro-edit and the dated one, are made before
    // the uploads and not taken back when those fail.
    EXPECT_EQ(server_.folders().size(), 4u);
    EXPECT_FALSE(fs::exists(user_temp() / "ro-dede-report"));
    EXPECT_FALSE(log_.contains("Report sent"));
}

TEST_F(Report, NothingToSendTouchesNothing) {
    auto r = submit(cache::PersistedIdentity{"h", "alice", "42"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "No files to report");
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Report, FailuresBeforeTheUploadsEndTheRunWhereTheyHappen) {
    write_file(logs() / "a.log", "a");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
        std::size_t folders_left;
    };
    // Each case stops one stage later than the one before. The folder case comes last because
    // folders stay on the server: ro-dede and PC_unknown exist when the third is refused, which
    // makes two, and 101 is the id of PC_unknown.
    const std::vector<Case> cases = {
        {"login refused", [&] { server_.set_reply("POST", "/api/auth", Reply::json(401, "{}")); },
         "Support login failed (401 Unauthorized)", 0},
        {"no root folder",
         [&] { server_.set_reply("GET", "/api/account", Reply::json(200, R"({"id":1,"login":"s","roots":[]})")); },
         "Support account has no root folder", 0},
        {"level 3 refused", [&] { server_.fail_folder("kestro-edit", 500); },
         "Failed to create folder \"kestro-edit\" under 101 (500 Internal Server Error)", 2},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = submit();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
        EXPECT_EQ(server_.folders().size(), c.folders_left) << c.what;
        EXPECT_TRUE(server_.uploads().empty()) << c.what;
        EXPECT_FALSE(fs::exists(user_temp())) << "no temporary folder before the folders exist: " << c.what;
        // Removes the canned replies, so the next case gets past the stage that failed here.
        server_.set_reply("POST", "/api/auth", std::nullopt);
        server_.set_reply("GET", "/api/account", std::nullopt);
    }
}

TEST_F(Report, CompressedCopiesArePrivateAndAPlantedFolderIsNotUsed) {
    write_file(logs() / "a.log", "a");
    std::vector<unsigned> modes;
    // The copies are gone when submit() returns, so their modes are taken while the server handles
    // the upload.
    server_.set_observer([&](const testing::FakeSupportServer::Request& req) {
        if (req.path != "/api/file/upload") return;
        modes = {mode_of(user_temp()), mode_of(user_temp() / "ro-dede-report"),
                 mode_of(user_temp() / "ro-dede-report" / "a.log.gz")};
    });
    ASSERT_TRUE(submit().ok());
    EXPECT_EQ(modes, (std::vector<unsigned>{0700, 0700, 0600}));

    // Someone else's link in place of the folder: the report refuses it and
    // writes nothing where it points.
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The first run left user_temp() in place but removed the report folder, so the name is free
    // for the link.
    fs::create_symlink(elsewhere, user_temp() / "ro-dede-report");
    auto r = submit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text,
              "Cannot create temp dir: " + (user_temp() / "ro-dede-report").string() + " is not a folder of this user");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Another local user who makes the folder of the old predictable name in the
// shared temporary folder first keeps no report from being sent, nor does a
// runtime folder others can reach: the copies go through the data folder.
TEST_F(Report, AFolderMadeFirstByAnotherUserStopsNoReport) {
    const fs::path taken = tmp_.path() / ("kestro-vadu-" + std::to_string(::getuid()));
    if (!testing::hand_to_another_user(taken)) GTEST_SKIP() << "cannot give a folder away here";
    write_file(logs() / "a.log", "a");
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"no runtime folder", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
        {"a runtime folder others can reach",
         [&] {
             ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
             // 0755 lets other users read and enter the folder, which is enough for the run to
             // pass it over.
             fs::permissions(runtime(), fs::perms(0755));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        bool through_the_data_folder = false;
        // Set again in each pass because it writes to that pass's own flag. The copy is looked for
        // during the upload, as it is deleted afterwards.
        server_.set_observer([&](const testing::FakeSupportServer::Request& req) {
            if (req.path == "/api/file/upload")
                through_the_data_folder = fs::exists(data() / "Temp" / "ro-dede-report" / "a.log.gz");
        });
        const std::size_t before = server_.uploads().size();
        auto r = submit();
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(server_.uploads().size(), before + 1);
        EXPECT_TRUE(through_the_data_folder);
        EXPECT_TRUE(fs::is_empty(taken));
        EXPECT_FALSE(fs::exists(user_temp()));
    }
}

TEST_F(Report, ReportsStartedTogetherRunOneAfterTheOther) {
    write_file(logs() / "a.log", std::string(50'000, 'a'));
    write_file(data() / "active_sessions.json", "{}");
    // Slow replies stretch both runs, so that runs not kept apart would mix their requests.
    server_.set_delay(std::chrono::milliseconds(20));
    base::Result<std::string> first = base::Error("not run"), second = base::Error("not run");
    std::thread t1([&] { first = submit(); });
    std::thread t2([&] { second = submit(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(second.ok()) << second.error().text;

    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path);
    // One run's eight requests in order: login, account, four folders, two uploads. Runs that
    // overlapped would not give this list twice over, for example with two logins at the start.
    const std::vector<std::string> one = {"/api/auth",   "/api/account", "/api/folder",      "/api/folder",
                                          "/api/folder", "/api/folder",  "/api/file/upload", "/api/file/upload"};
    std::vector<std::string> two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(paths, two);
    for (const auto& [name, content] : uploaded())
        EXPECT_EQ(content, name == "a.log.gz" ? std::string(50'000, 'a') : "{}");
}

TEST(ComputerName, TheVariableWhenSetElseTheHostName) {
    {
        testing::ScopedEnv set("COMPUTERNAME", "WORKSTATION-7");
        EXPECT_EQ(computer_name(), "WORKSTATION-7");
    }
    {
        testing::ScopedEnv empty("COMPUTERNAME", "");
        // Set but empty still counts as set: the host name is not used.
        EXPECT_EQ(computer_name(), "");
    }
    {
        // These bytes are not valid UTF-8, so the name becomes "unknown" instead of falling back
        // to the host name.
        testing::ScopedEnv invalid("COMPUTERNAME", "\xff\xfe");
        EXPECT_EQ(computer_name(), "unknown");
    }
    testing::ScopedEnv unset("COMPUTERNAME", std::nullopt);
    // Zero-filled so that host[0] can be tested even if gethostname writes nothing; for an empty
    // name "unknown" is expected.
    char host[256] = {};
    ::gethostname(host, sizeof host);
    EXPECT_EQ(computer_name(), host[0] ? std::string(host) : "unknown");
}

}  // namespace
}  // namespace kestro_vadu::support_report
