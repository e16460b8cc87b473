#pragma once
// What the report and crash-upload tests share: a throwaway data folder, a
// runtime folder and a shared temporary folder, a fixed computer name and time zone, the fake
// support server and a clock set to 14:05:09 on 31 January 2025.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/application.h"
#include "app/app_state.h"
#include "support/fake_clock.h"
#include "support/fake_shell.h"
#include "support/fake_support_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support_report/support_client.h"

namespace kestro_vadu::testing {

// Any standard decoder will do; zlib's own, told to expect gzip framing.
inline std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[1 << 15];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one member and nothing after it";
    inflateEnd(&z);
    return out;
}

// 14:05:09 UTC on 31 January 2025.
inline std::chrono::system_clock::time_point report_moment() {
    return std::chrono::system_clock::from_time_t(1738332309);
}

// An application with the fake desktop (for toasts), whose support server
// is the fake one.
class DesktopApp final : public agent::Application {
public:
    explicit DesktopApp(const FakeSupportServer& s)
        : state_(app::make_app_state()), config_(agent::default_agent_config()) {
        config_.support_server = s.base_url();
        config_.support_user = s.user();
        config_.support_password = s.password();
    }
    ~DesktopApp() override { runtime_.stop(); }
    agent::AppState& state() override { return state_; }
    base::TaskRuntime& runtime() override { return runtime_; }
    const agent::AgentConfig& config() const override { return config_; }
    shell::Shell* shell() override { return &fake; }
    void emit(std::string_view, const nlohmann::json&) override {}
    void show_panel() override {}
    // Waits until every task started so far has ended.
    void finish_tasks() { runtime_.wait_idle(); }

    FakeShell fake;

private:
    agent::AppState state_;
    agent::AgentConfig config_;
    base::TaskRuntime runtime_;
};

class SupportFixture : public ::testing::Test {
protected:
    // The runtime folder as the system makes it: the user's, 0700.
    std::string make_runtime() const {
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms(0700));
        return runtime().string();
    }
    support_report::SupportAccount account() const { return {server_.base_url(), server_.user(), server_.password()}; }
    std::filesystem::path data() const { return home_.data_folder(); }
    std::filesystem::path logs() const { return data() / "logs"; }
    // The agent's private temporary folder on a desktop with a runtime folder.
    std::filesystem::path user_temp() const { return runtime() / "kestro-vadu"; }
    std::filesystem::path runtime() const { return tmp_.path() / "run"; }

    TempHome home_;
    TempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", make_runtime()};
    ScopedEnv tz_{"TZ", "UTC"};
    ScopedEnv computer_{"COMPUTERNAME", "PC"};
    FakeSupportServer server_;
    FakeClock clock_{report_moment()};
    LogCapture log_;
};

}  // namespace kestro_vadu::testing
