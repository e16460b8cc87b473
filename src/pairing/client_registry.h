#pragma once
// The application state's API clients, one per platform host, and the
// account information that keeps the signed-in identity up to date.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/registry.h"
#include "base/guarded.h"
#include "cache/local_files.h"
#include "secure_storage/credentials.h"

namespace kestro_vadu::agent {
class Application;
struct AgentConfig;
}  // namespace kestro_vadu::agent

namespace kestro_vadu::pairing {

using IdentityHandle = std::shared_ptr<base::Guarded<std::optional<cache::PersistedIdentity>>>;

// The options of the clients the agent builds for its accounts.
api::ClientOptions client_options(const agent::AgentConfig& config);

// Builds the account's client (on its normalised URL, with the stored
// tokens), puts it in the registry in place of an earlier one of the same
// host and starts the account-information task. Returns the client. An
// earlier client of the same URL stays registered and takes the new tokens:
// every copy of it (the open sessions') works with them from then on.
api::ApiClient register_platform_client(agent::Application& app, const secure_storage::Credentials& credentials,
                                        bool make_current);

// The account-information task's body: sets the identity from the stored
// login and user id at once, asks GET "/account", then writes the answer
// into the identity (for the current account or the identity's own host),
// last_identity.json (current account only) and the stored credentials.
// Every failure ends it silently.
void refresh_account_task(std::string host, api::ApiClient client, IdentityHandle identity,
                          std::optional<std::string> stored_login, std::optional<std::string> stored_user_id,
                          bool make_current);

// Started by the session start: asks GET "/account" and makes the answer
// the signed-in identity (host text = the URL without its scheme prefixes)
// in memory and in last_identity.json, then calls `after` (the crash-dump
// trigger). Never changes the stored credentials.
void refresh_identity_task(agent::Application& app, std::string platform_url, api::ApiClient client,
                           IdentityHandle identity, std::function<void(agent::Application&)> after = {});

// The account's user id text from GET "/account": the "id" text, the
// decimal form of a number, "unknown" for anything else. None when the
// answer is unusable.
struct AccountInfo {
    std::string login;
    std::string user_id;
};
std::optional<AccountInfo> parse_account_info(std::string_view body);

// The start-up restore: registers every stored account (newest first, the
// account of the last identity, else the newest, being the current one),
// then replays the deferred edit requests.
void replay_deferred_vadu_requests_task(agent::Application& app, std::vector<secure_storage::Credentials> accounts);

}  // namespace kestro_vadu::pairing
