#pragma once
// The implementation's own settings: the addresses of the services the agent
// talks to, the OAuth client, the support account and the trusted domains.
// Defaults come from config/agent-defaults.json (built into the program); a
// per-user file "$XDG_CONFIG_HOME/kestro-vadu/agent.json" and, for tests, the
// environment (KESTRO_VADU_AGENT_CONFIG naming a file, or
// KESTRO_VADU_AGENT_CONFIG_JSON holding a JSON object) override them member by
// member.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::agent {

struct AgentConfig {
    std::vector<std::string> pairing_relays;  // primary first, then the alternate
    std::string oauth_client_id;
    std::string update_manifest_base;
    // From the set-up step to the first update check; tests shorten it.
    std::chrono::milliseconds update_first_check_delay{15'000};
    std::string support_server;
    std::string support_user;
    std::string support_password;
    // Origins of the bridge: domains accepted as themselves and as the
    // parent of any subdomain, and domains accepted only as a parent.
    std::vector<std::string> bridge_allowed_domains;
    std::vector<std::string> bridge_subdomain_only_domains;
    // The bridge's ports, tried in order (0: any free port), and the most
    // connections it serves at once.
    std::vector<std::uint16_t> bridge_ports;
    std::uint32_t bridge_max_connections = 0;
    std::vector<std::string> csp_connect_domains;
};

// The built-in defaults alone.
AgentConfig default_agent_config();

// Applies a JSON object of overrides; unknown members and members of the
// wrong type are refused with a clear error and change nothing.
base::Result<void> apply_agent_config_overrides(AgentConfig& config, std::string_view json_text);

}  // namespace kestro_vadu::agent
