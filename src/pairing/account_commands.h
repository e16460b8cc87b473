#pragma once
// The front-end commands that read and add accounts.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/records.h"
#include "base/result.h"
#include "pairing/pairing.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::pairing {

// JSON true when at least one account is stored; a store that cannot be
// read gives false. Never fails.
base::Result<nlohmann::json> is_paired(agent::Application& app);

// Every stored account, newest first, with a fresh view of whether its
// authentication still works (one probe per platform in 300 s). Fails only
// with "Failed to read keyring: {}".
base::Result<std::vector<agent::PairedAccount>> get_paired_accounts(agent::Application& app);

// Pairs from a code. Failures: the translated "err.pairing_empty",
// "err.pairing_unknown" and "err.pairing_pending" texts, or the English
// "http error: {}", "relvane returned {}: {}",
// "oauth token exchange failed ({}): {}" and "storage error: {}", which the
// front end parses.
base::Result<agent::PairedAccount> pair_with_code(agent::Application& app, std::string_view code);
base::Result<agent::PairedAccount> pair_with_code(agent::Application& app, std::string_view code,
                                                  const PairingOptions& options);

}  // namespace kestro_vadu::pairing
