#pragma once
// An Application over the fake shell, so that core code meets windows, a
// tray icon and a main thread as it does in the agent.

#include "app/application.h"
#include "app/panel.h"
#include "support/fake_shell.h"

namespace kestro_vadu::testing {

class ShellTestApp final : public app::Application {
public:
    ShellTestApp() : state_(app::make_app_state()), config_(app::default_agent_config()) {}
    ~ShellTestApp() override { runtime_.stop(); }

    app::AppState& state() override { return state_; }
    app::TaskRuntime& runtime() override { return runtime_; }
    const app::AgentConfig& config() const override { return config_; }
    shell::Shell* shell() override { return with_shell_ ? &fake : nullptr; }
    void emit(std::string_view event, const nlohmann::json& payload) override { fake.emit(event, payload); }
    void show_panel() override {
        ++panel_requests;
        if (fake.has_window("main")) app::show_panel(fake, runtime_, "main");
    }

    void drop_shell() { with_shell_ = false; }

    FakeShell fake;
    std::atomic<int> panel_requests{0};

private:
    app::AppState state_;
    app::AgentConfig config_;
    app::TaskRuntime runtime_;
    bool with_shell_ = true;
};

}  // namespace kestro_vadu::testing
