/*
 * Fills an AgentConfig from JSON, either from the built-in defaults or from an override text laid
 * over an existing configuration. Both ways run through apply_json, which checks the members one
 * by one into a copy and replaces the caller's configuration only when all have passed. A member
 * that is present replaces the earlier value whole, lists included; one that is absent keeps what
 * was there.
 */
#include "agent/agent_config.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace kestro_vadu::agent {

extern const char* const kAgentDefaultsJson;  // generated from config/agent-defaults.json

namespace {

base::Result<void> apply_json(AgentConfig& c, const nlohmann::json& j) {
    if (!j.is_object()) return base::Error("agent configuration must be a JSON object");
    AgentConfig next = c;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const auto& k = it.key();
        const auto& v = it.value();
        // These helpers read the current key and value by reference and write to out only after
        // their check has passed, so a refused value leaves the target field as it was.
        auto text = [&](std::string& out) -> base::Result<void> {
            if (!v.is_string()) return base::Error("agent configuration: `" + k + "` must be a text");
            out = v.get<std::string>();
            return {};
        };
        auto list = [&](std::vector<std::string>& out) -> base::Result<void> {
            if (!v.is_array()) return base::Error("agent configuration: `" + k + "` must be a list of texts");
            std::vector<std::string> items;
            for (const auto& e : v) {
                if (!e.is_string()) return base::Error("agent configuration: `" + k + "` must be a list of texts");
                items.push_back(e.get<std::string>());
            }
            out = std::move(items);
            return {};
        };
        auto number = [&](std::uint64_t max, std::uint64_t& out) -> base::Result<void> {
            // The type test comes first, so the conversion only sees non-negative integers. In
            // parsed text -1, 1.5 and even 1.0 are refused, the last because it is stored as a
            // floating-point number.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
                return base::Error("agent configuration: `" + k + "` must be a whole number from 0 to " +
                                   std::to_string(max));
            out = v.get<std::uint64_t>();
            return {};
        };
        auto millis = [&](std::chrono::milliseconds& out) -> base::Result<void> {
            // The bound keeps the 32-bit read below from losing high bits; the largest accepted
            // delay is 4294967295 ms, about 49.7 days.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFF'FFFFu)
                return base::Error("agent configuration: `" + k + "` must be a number of milliseconds");
            out = std::chrono::milliseconds(v.get<std::uint32_t>());
            return {};
        };
        base::Result<void> r;
        if (k == "pairing_relays")
            r = list(next.pairing_relays);
        else if (k == "oauth_client_id")
            r = text(next.oauth_client_id);
        else if (k == "update_manifest_base")
            r = text(next.update_manifest_base);
        else if (k == "update_first_check_delay_ms")
            r = millis(next.update_first_check_delay);
        else if (k == "support_server")
            r = text(next.support_server);
        else if (k == "support_user")
            r = text(next.support_user);
        else if (k == "support_password")
            r = text(next.support_password);
        else if (k == "bridge_allowed_domains")
            r = list(next.bridge_allowed_domains);
        else if (k == "bridge_subdomain_only_domains")
            r = list(next.bridge_subdomain_only_domains);
        else if (k == "bridge_ports") {
            // Unlike the other lists, this one may not be empty, since the bridge would have no
            // port to try.
            if (!v.is_array() || v.empty()) {
                r = base::Error("agent configuration: `bridge_ports` must be a list of port numbers");
            } else {
                std::vector<std::uint16_t> ports;
                for (const auto& e : v) {
                    // The range is checked at 64 bits before narrowing. Otherwise 65536 would turn
                    // into 0, which is a valid entry meaning any free port.
                    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 65535) {
                        r = base::Error("agent configuration: `bridge_ports` must be a list of port numbers");
                        break;
                    }
                    ports.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
                }
                if (r) next.bridge_ports = std::move(ports);
            }
        } else if (k == "bridge_max_connections") {
            std::uint64_t n = 0;
            r = number(65536, n);
            // The helper accepts 0, so the lower bound is tested here; what reaches the field lies
            // between 1 and 65536.
            if (r && n == 0) r = base::Error("agent configuration: `bridge_max_connections` must be at least 1");
            if (r) next.bridge_max_connections = static_cast<std::uint32_t>(n);
        } else if (k == "csp_connect_domains")
            r = list(next.csp_connect_domains);
        else
            r = base::Error("agent configuration: unknown setting `" + k + "`");
        // Leaving here discards the copy. With a valid oauth_client_id followed by a support_user
        // of 5, the first is already in next, yet the caller's configuration keeps both old
        // values.
        if (!r) return r;
    }
    c = std::move(next);
    return {};
}

}  // namespace

AgentConfig default_agent_config() {
    AgentConfig c;
    // This parse throws on malformed text, unlike the one for overrides. If a member is refused, c
    // keeps just the initial values of the struct.
    auto r = apply_json(c, nlohmann::json::parse(kAgentDefaultsJson));
    (void)r;  // the built-in file is checked by the tests
    return c;
}

base::Result<void> apply_agent_config_overrides(AgentConfig& config, std::string_view json_text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // that can be reported as an ordinary error.
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded()) return base::Error("agent configuration is not valid JSON");
    return apply_json(config, j);
}

}  // namespace kestro_vadu::agent
