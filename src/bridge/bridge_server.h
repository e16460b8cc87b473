#pragma once
// The local HTTP bridge on 127.0.0.1: the first free port of its list, one
// request per connection, the routes "/health" and "/open" with their
// preflights. All connections are served by one event loop on the bridge's
// own task, so idle peers cost no thread; a cap on connections (the oldest
// still being read makes room for a new one) and the read and write
// deadlines keep slow or idle peers from starving the others.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/application.h"
#include "bridge/replies.h"

namespace kestro_vadu::bridge {

struct BridgeSettings {
    std::vector<std::uint16_t> ports{18523, 18524};  // tried in order; 0 lets the system choose
    std::size_t max_connections = 256;
    std::chrono::milliseconds read_deadline{10'000};
    std::chrono::milliseconds write_deadline{10'000};
    // After an accept failed for want of descriptors or memory.
    std::chrono::milliseconds accept_pause{100};
    OriginAllowList allow_list;
};

BridgeSettings bridge_settings(const agent::AgentConfig& config);

// Binds and serves until the stop token fires (result: none) or accepting
// fails for good (result: the error text that ended it: "Could not bind
// bridge server on ..." or "Bridge accept failed: {}"). Connections already
// taken are served to their end before it returns.
std::optional<std::string> run_bridge_server(agent::Application& app, const BridgeSettings& settings,
                                             std::stop_token stop);

// The detached server task of start-up; logs "[BRIDGE] {}" with the text
// that ended the server.
void start_bridge_server(agent::Application& app);

// What the accept loop does after an accept error: errors of the one
// connection that was being accepted are passed over, a shortage of
// descriptors or memory is waited out briefly, anything else ends the loop.
enum class AcceptErrorAction { Retry, Pause, End };
AcceptErrorAction accept_error_action(int error_number);

// {"running", "port", "baseUrl"} from the stored port.
nlohmann::ordered_json get_bridge_status(agent::AppState& state);

}  // namespace kestro_vadu::bridge
