#include <gtest/gtest.h>

#include <functional>

#include "app/startup.h"
#include "cache/local_files.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/fake_support_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// One start of the agent on the fake desktop, with the real setup steps
// (stored accounts aside), filing reports on the fake support server.
class NextStart : public ::testing::Test {
protected:
    NextStart()
        : config_("KESTRO_VADU_AGENT_CONFIG_JSON", nlohmann::json{{"support_server", server_.base_url()},
                                                                  {"support_user", server_.user()},
                                                                  {"support_password", server_.password()}}
                                                       .dump()) {}

    // Runs the agent until `until` holds (at most 10 s): quitting ends the
    // tasks' requests, so the agent must run long enough for an upload.
    int start(std::function<bool()> until = [] { return true; }) {
        StartupOptions options;
        options.make_shell = [until](shell::ShellOptions o) -> base::Result<std::unique_ptr<shell::Shell>> {
            auto sh = std::make_unique<testing::FakeShell>();
            sh->set_options(std::move(o));
            sh->set_after_setup([until](testing::FakeShell&) { testing::eventually(until, std::chrono::seconds(10)); });
            return std::unique_ptr<shell::Shell>(std::move(sh));
        };
        options.services = [] {
            SetupServices s = default_setup_services();
            // The dump service is not the point here, and its own "[CRASH]"
            // lines would hide whether an upload was tried.
            s.start_crash_capture = nullptr;
            s.load_accounts = [] {
                return base::Result<std::vector<secure_storage::Credentials>>(
                    std::vector<secure_storage::Credentials>{});
            };
            return s;
        };
        char prog[] = "kestro-vadu";
        char* argv[] = {prog, nullptr};
        return run(1, argv, options);
    }
    fs::path dumps() const { return home_.data_folder() / "Dumps"; }
    void allow_sending(bool on) {
        cache::Settings s;
        s.auto_send_crash_reports = on;
        cache::save_settings(s);
    }

    testing::TempHome home_;
    testing::TempDir tmp_;
    testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    testing::FakeSupportServer server_;
    testing::ScopedEnv config_;
    testing::LogCapture log_;
};

TEST_F(NextStart, SendsAnEarlierRunsDumpWhenAllowedAndRemovesIt) {
    write_file(dumps() / "kestro-edit-2025-01-31_14-05-09-123456789.dmp", "MDMP");
    cache::save_identity("files.example", "abc", "42");
    allow_sending(true);

    EXPECT_EQ(start([&] { return server_.uploads().size() >= 2 && fs::is_empty(dumps()); }), 0);
    std::vector<std::string> names;
    for (const auto& u : server_.uploads()) names.push_back(u.file_name);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "kestro-edit-2025-01-31_14-05-09-123456789.dmp.gz");
    EXPECT_EQ(names[1].rfind("kestro-edit-", 0), 0u) << "today's log goes with it: " << names[1];
    EXPECT_EQ(server_.path_of(server_.uploads()[0].folder_id).rfind("files.example/abc_42/kestro-edit/crash-", 0), 0u);
    EXPECT_TRUE(fs::is_empty(dumps()));
}

TEST_F(NextStart, KeepsTheDumpWhenSendingIsSwitchedOff) {
    write_file(dumps() / "kestro-edit-1.dmp", "MDMP");
    cache::save_identity("files.example", "abc", "42");
    allow_sending(false);

    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(fs::exists(dumps() / "kestro-edit-1.dmp"));
    EXPECT_FALSE(log_.contains("[CRASH]"));
}

TEST_F(NextStart, PrunesTheDumpFolderToItsLimitFirst) {
    allow_sending(false);
    for (int i = 0; i < 14; ++i) {
        const fs::path p = dumps() / ("d" + std::to_string(10 + i) + ".dmp");
        write_file(p, "MDMP");
        // d10 and d11 are more than a week old; the rest are hours apart.
        testing::set_age(p, i < 2 ? std::chrono::hours(24 * 8 - i) : std::chrono::hours(24 - i));
    }
    EXPECT_EQ(start(), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dumps())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    for (int i = 14; i < 24; ++i) expected.push_back("d" + std::to_string(i) + ".dmp");
    EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace kestro_vadu::app
