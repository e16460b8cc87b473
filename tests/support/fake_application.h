/*
 * Stands in for the running agent: it hands out a real state, config and task runtime, while emit
 * and show_panel only record what they were called with. One mutex guards the recorded events and
 * the panel counter, and the readers return copies taken under it, so a test may look while other
 * threads still emit.
 */
#pragma once
// An application without a desktop unless a test lends it one (for toasts):
// events and panel requests are recorded.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/application.h"
#include "app/app_state.h"

namespace kestro_vadu::testing {

class FakeApplication final : public agent::Application {
public:
    FakeApplication() : state_(app::make_app_state()), config_(agent::default_agent_config()) {}
    // Runs before any member is destroyed. mu_ and events_ are declared after runtime_ and so die
    // before it; a task still calling emit then would use a destroyed mutex.
    ~FakeApplication() override { runtime_.stop(); }

    agent::AppState& state() override { return state_; }
    base::TaskRuntime& runtime() override { return runtime_; }
    const agent::AgentConfig& config() const override { return config_; }
    agent::AgentConfig& mutable_config() { return config_; }
    shell::Shell* shell() override { return shell_; }
    // The pointer is borrowed and written without the lock, so set it before other threads call
    // shell().
    void set_shell(shell::Shell* s) { shell_ = s; }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
    }
    void show_panel() override {
        std::lock_guard lk(mu_);
        ++panel_shown_;
    }

    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<nlohmann::json> events_named(std::string_view name) const {
        std::lock_guard lk(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    int panel_shown() const {
        std::lock_guard lk(mu_);
        return panel_shown_;
    }

private:
    agent::AppState state_;
    agent::AgentConfig config_;
    base::TaskRuntime runtime_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    int panel_shown_ = 0;
    shell::Shell* shell_ = nullptr;
};

}  // namespace kestro_vadu::testing
