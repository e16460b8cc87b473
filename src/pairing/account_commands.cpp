/*
 * Lists the stored accounts and adds new ones for the front end, over the credential store and the
 * client registry. Listing reads and sorts the store, then asks the client registered for each
 * account's host whether its authentication still holds. Pairing runs in two steps: the code is
 * redeemed over the network and the account saved, and only then does complete_pairing change the
 * application's state. Failures come back as base::Error, translated for the cases a user can act
 * on.
 */
#include "pairing/account_commands.h"

#include <algorithm>

#include "agent/application.h"
#include "api/registry.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::pairing {

base::Result<nlohmann::json> is_paired(agent::Application&) {
    return nlohmann::json(secure_storage::has_paired_accounts());
}

base::Result<std::vector<agent::PairedAccount>> get_paired_accounts(agent::Application& app) {
    auto stored = secure_storage::load_all_credentials();
    if (!stored) return base::Error("Failed to read keyring: " + stored.error().text);
    std::vector<secure_storage::Credentials> accounts = std::move(*stored);
    // Descending by creation time; accounts with equal times keep the order of the store.
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });

    std::vector<agent::PairedAccount> out;
    // The registry stays locked while the accounts are probed, so that no
    // client is replaced halfway through the list.
    auto clients = app.state().clients->lock();
    for (const auto& account : accounts) {
        std::string key = secure_storage::platform_host_of(account.platform);
        // Stays false for an account whose host has no registered client: nothing has shown its
        // tokens to be bad.
        bool invalid = false;
        auto it = clients->find(key);
        if (it != clients->end()) {
            const api::ApiClient& client = it->second;
            if (client.is_auth_invalid()) {
                // A client already marked needs no request, and the throttle is not asked.
                invalid = true;
            } else if (api::throttle_allows(key)) {
                // Only the token's fate matters: a 401 runs the refresh,
                // which marks the client when it cannot be cured.
                (void)client.api_get("/account");
                // Read again because the request may have set the mark. A throttled account keeps
                // false, which is what the mark said a moment ago.
                invalid = client.is_auth_invalid();
            }
        }
        out.push_back(
            agent::PairedAccount{account.platform, account.login, account.user_id, account.created_at, invalid});
    }
    return out;
}

base::Result<agent::PairedAccount> pair_with_code(agent::Application& app, std::string_view code) {
    PairingOptions options = PairingOptions::from_config(app.config());
    // from_config leaves the stop token empty, so it is set here; without it, quitting would wait
    // for the requests to finish or time out.
    options.stop = app.runtime().stop_token();
    return pair_with_code(app, code, options);
}

base::Result<agent::PairedAccount> pair_with_code(agent::Application& app, std::string_view code,
                                                  const PairingOptions& options) {
    std::string_view trimmed = base::trim(code);
    if (trimmed.empty()) return base::Error(std::string(i18n::t("err.pairing_empty")));
    auto redeemed = redeem_pairing_code(trimmed, options);
    if (auto* err = std::get_if<PairingError>(&redeemed)) {
        switch (err->kind) {
            case PairingError::Kind::NotFound:
                return base::Error(std::string(i18n::t("err.pairing_unknown")));
            case PairingError::Kind::Pending:
                return base::Error(std::string(i18n::t("err.pairing_pending")));
            // The remaining kinds keep their English text and, where there is one, the HTTP
            // status: a relay's 500 gives "relvane returned 500: ..." with status 500, a transport
            // error gives no status.
            default: {
                std::optional<std::uint16_t> status;
                if (err->status) status = static_cast<std::uint16_t>(*err->status);
                return base::Error(err->text(), status);
            }
        }
    }
    return complete_pairing(app, std::get<RedeemedPairing>(redeemed));
}

}  // namespace kestro_vadu::pairing
