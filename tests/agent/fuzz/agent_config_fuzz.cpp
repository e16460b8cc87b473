// The per-user configuration file is read at every start: any bytes are
// taken whole or refused whole, never a crash. A refused file changes
// nothing; a taken one sets the members it names to its values, leaves the
// others as they were, and taking it again changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_config.h"

namespace agent = kestro_vadu::agent;

namespace {

// Ties a JSON key to the text member it sets, so the checks can loop over members instead of
// naming each one. A text member added to the configuration is only checked here once it has a row
// in the table below.
struct TextMember {
    const char* key;
    std::string agent::AgentConfig::*member;
};
const TextMember kTexts[] = {
    {"oauth_client_id", &agent::AgentConfig::oauth_client_id},
    {"update_manifest_base", &agent::AgentConfig::update_manifest_base},
    {"support_server", &agent::AgentConfig::support_server},
    {"support_user", &agent::AgentConfig::support_user},
    {"support_password", &agent::AgentConfig::support_password},
};
// The same pairing for members that hold a list of strings.
struct ListMember {
    const char* key;
    std::vector<std::string> agent::AgentConfig::*member;
};
const ListMember kLists[] = {
    {"pairing_relays", &agent::AgentConfig::pairing_relays},
    {"bridge_allowed_domains", &agent::AgentConfig::bridge_allowed_domains},
    {"bridge_subdomain_only_domains", &agent::AgentConfig::bridge_subdomain_only_domains},
    {"csp_connect_domains", &agent::AgentConfig::csp_connect_domains},
};

// Compares the members in both tables, then the delay, ports and connection limit, which have
// other types and so no table row.
bool same(const agent::AgentConfig& a, const agent::AgentConfig& b) {
    for (const auto& t : kTexts)
        if (a.*t.member != b.*t.member) return false;
    for (const auto& l : kLists)
        if (a.*l.member != b.*l.member) return false;
    return a.update_first_check_delay == b.update_first_check_delay && a.bridge_ports == b.bridge_ports &&
           a.bridge_max_connections == b.bridge_max_connections;
}

}  // namespace

// Returning 0 means the input kept the rules; abort is how a broken rule is reported to the
// fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const agent::AgentConfig defaults = agent::default_agent_config();
    agent::AgentConfig config = defaults;
    if (!agent::apply_agent_config_overrides(config, text)) {
        if (!same(config, defaults)) std::abort();
        return 0;
    }
    // With exceptions turned off, a syntax error gives a discarded value. That is not an object
    // either, so the next check catches both broken JSON and an accepted top-level array or
    // number.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) std::abort();
    for (const auto& t : kTexts) {
        auto it = doc.find(t.key);
        // If a value of the wrong type was accepted, get throws, and the uncaught exception ends
        // the run just as abort does.
        if (config.*t.member != (it == doc.end() ? defaults.*t.member : it->get<std::string>())) std::abort();
    }
    for (const auto& l : kLists) {
        auto it = doc.find(l.key);
        // The list must equal the one in the document, so an override replaces the default entries
        // and does not add to them.
        if (config.*l.member != (it == doc.end() ? defaults.*l.member : it->get<std::vector<std::string>>()))
            std::abort();
    }
    agent::AgentConfig twice = config;
    // Applying the text to its own result would expose lists that grow each time.
    if (!agent::apply_agent_config_overrides(twice, text) || !same(twice, config)) std::abort();
    return 0;
}
