#pragma once
// What command handlers and tasks need of the running agent: its state, its
// task runtime, the implementation's settings, and the way to the front end.
// The desktop shell provides the real one; tests use a fake.

#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_config.h"
#include "agent/app_state.h"
#include "base/tasks.h"

namespace kestro_vadu::shell {
class Shell;
}

namespace kestro_vadu::agent {

class Application {
public:
    virtual ~Application() = default;

    virtual AppState& state() = 0;
    virtual base::TaskRuntime& runtime() = 0;
    virtual const AgentConfig& config() const = 0;

    // Sends an event to every window of the front end; object payloads go
    // out with their keys in ascending byte order.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Shows the panel; callable from any thread, and from any but the main
    // thread it returns without waiting for the window system.
    virtual void show_panel() = 0;

    // The desktop shell (windows, tray, notifications); none when the agent
    // runs without one, as in most tests.
    virtual shell::Shell* shell() { return nullptr; }
};

}  // namespace kestro_vadu::agent
