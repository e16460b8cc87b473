#pragma once
// The running agent's Application: its state, task runtime and settings,
// with the desktop shell as the way to the front end.

#include <atomic>

#include "agent/application.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

class ShellApplication final : public agent::Application {
public:
    ShellApplication(agent::AppState state, agent::AgentConfig config)
        : state_(std::move(state)), config_(std::move(config)) {}
    ~ShellApplication() override { runtime_.stop(); }

    // The shell exists only once it has been built from the configuration;
    // nothing calls into the application before then.
    void attach_shell(shell::Shell* shell) { shell_.store(shell); }

    agent::AppState& state() override { return state_; }
    base::TaskRuntime& runtime() override { return runtime_; }
    const agent::AgentConfig& config() const override { return config_; }
    shell::Shell* shell() override { return shell_.load(); }

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void show_panel() override;

private:
    agent::AppState state_;
    agent::AgentConfig config_;
    base::TaskRuntime runtime_;
    std::atomic<shell::Shell*> shell_{nullptr};
};

}  // namespace kestro_vadu::app
