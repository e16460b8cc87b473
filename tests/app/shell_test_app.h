#pragma once
// An Application over the fake shell, so that core code meets windows, a
// tray icon and a main thread as it does in the agent.

#include "agent/application.h"
#include "app/app_state.h"
#include "app/panel.h"
#include "support/fake_shell.h"

namespace kestro_vadu::testing {

class ShellTestApp final : public agent::Application {
public:
    ShellTestApp() : state_(app::make_app_state()), config_(agent::default_agent_config()) {}
    ~ShellTestApp() override { runtime_.stop(); }

    agent::AppState& state() override { return state_; }
    base::TaskRuntime& runtime() override { return runtime_; }
    const agent::AgentConfig& config() const override { return config_; }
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
    agent::AppState state_;
    agent::AgentConfig config_;
    base::TaskRuntime runtime_;
    bool with_shell_ = true;
};

}  // namespace kestro_vadu::testing
