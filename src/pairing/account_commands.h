#pragma once
// The front-end commands that read and add accounts.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/records.h"
#include "app/base/result.h"
#include "pairing/pairing.h"

namespace kestro_vadu::app {
class Application;
}

namespace kestro_vadu::pairing {

// JSON true when at least one account is stored; a store that cannot be
// read gives false. Never fails.
app::Result<nlohmann::json> is_paired(app::Application& app);

// Every stored account, newest first, with a fresh view of whether its
// authentication still works (one probe per platform in 300 s). Fails only
// with "Failed to read keyring: {}".
app::Result<std::vector<app::PairedAccount>> get_paired_accounts(app::Application& app);

// Pairs from a code. Failures: the translated "err.pairing_empty",
// "err.pairing_unknown" and "err.pairing_pending" texts, or the English
// "http error: {}", "relvane returned {}: {}",
// "oauth token exchange failed ({}): {}" and "storage error: {}", which the
// front end parses.
app::Result<app::PairedAccount> pair_with_code(app::Application& app, std::string_view code);
app::Result<app::PairedAccount> pair_with_code(app::Application& app, std::string_view code,
                                               const PairingOptions& options);

}  // namespace kestro_vadu::pairing
