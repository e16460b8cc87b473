/*
 * Keeps one API client per platform host in the shared registry and carries the answer of GET
 * "/account" into the identity, the identity file and the stored credentials. Registration happens
 * at once under the registry's lock, while the account request runs in a spawned task that works
 * on its own copies. The start-up restore registers the stored accounts first and replays deferred
 * requests afterwards. The identity is shared by these tasks, so it is read and written under its
 * own lock.
 */
#include "pairing/client_registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/agent_config.h"
#include "agent/application.h"
#include "agent/records.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "bridge/pending_requests.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::pairing {
namespace {

using base::log::kCoreTarget;

// The account record is a few fields.
constexpr std::size_t kMaxAccountAnswer = 64 * 1024;

// The platform may send the id as text or as a number: 42 and "42" both give "42", so the stored
// id does not depend on the JSON type.
std::string user_id_text(const base::json::Value& id) {
    using Kind = base::json::Value::Kind;
    switch (id.kind) {
        case Kind::String:
            return id.text;
        case Kind::Integer:
            return std::to_string(id.integer);
        case Kind::Unsigned:
            return std::to_string(id.unsigned_);
        case Kind::Float:
            return fmt::format("{}", id.number);
        default:
            return "unknown";
    }
}

// Whether this account's answer may set the identity: always for the
// current account, otherwise only over an identity of the same host.
void set_identity_if_ours(const IdentityHandle& identity, const std::string& host, bool make_current,
                          const std::string& login, const std::string& user_id) {
    // The lock covers both the check and the write, so another task cannot switch the identity to
    // a different host in between. An empty identity is filled only by the current account.
    auto id = identity->lock();
    if (make_current || (id->has_value() && (*id)->platform_host == host))
        *id = cache::PersistedIdentity{host, login, user_id};
}

// A transport error, a status that is not a success and an unreadable body all give nullopt;
// callers cannot tell them apart and simply stop.
std::optional<AccountInfo> query_account(const api::ApiClient& client) {
    auto answer = client.api_get("/account", kMaxAccountAnswer);
    if (!answer || !answer->is_success()) return std::nullopt;
    return parse_account_info(answer->body);
}

}  // namespace

// The stop token is not set here; register_platform_client adds it before it builds the client.
api::ClientOptions client_options(const agent::AgentConfig& config) {
    api::ClientOptions o;
    o.oauth_client_id = config.oauth_client_id;
    return o;
}

std::optional<AccountInfo> parse_account_info(std::string_view body) {
    struct Acc {
        base::json::Value id;
        std::string login;
    };
    using namespace base::json;
    // Built once, at the first call. Both fields are required, so an answer without a login is
    // refused as a whole; the id is kept as a raw value because its type is decided later, by
    // user_id_text.
    static const std::vector<Field<Acc>> fields = {
        {"id", Presence::Required,
         [](const Value& v, Acc& a) -> base::Result<void> {
             a.id = v;
             return {};
         }},
        string_field<Acc>("login", Presence::Required, &Acc::login),
    };
    auto acc = read_record_text<Acc>(body, "struct Acc", fields);
    if (!acc) return std::nullopt;
    return AccountInfo{acc->login, user_id_text(acc->id)};
}

api::ApiClient register_platform_client(agent::Application& app, const secure_storage::Credentials& credentials,
                                        bool make_current) {
    auto& state = app.state();
    std::string base = secure_storage::normalize_platform_url(credentials.platform);
    std::string host = secure_storage::platform_host_of(base);
    std::optional<api::ApiClient> registered;
    {
        // Held from the lookup to the insertion, so that two registrations for one host cannot
        // both find it missing and build two clients.
        auto map = state.clients->lock();
        // The open sessions of the platform, their save watchers and their
        // queued retries hold copies of the registered client: a pairing
        // again (after a revocation, say) gives that client the new tokens,
        // so that they all work on without a restart.
        if (auto it = map->find(host); it != map->end() && it->second.base_url() == base) {
            // Reuse needs the same base URL as well as the same host: under another base URL the
            // else branch builds a new client that replaces the entry.
            it->second.set_tokens(credentials.access_token, credentials.refresh_token);
            registered = it->second;
        } else {
            api::ClientOptions options = client_options(app.config());
            options.stop = app.runtime().stop_token();
            registered.emplace(base, std::move(options));
            registered->set_tokens(credentials.access_token, credentials.refresh_token);
            map->insert_or_assign(host, *registered);
        }
    }
    const api::ApiClient client = *registered;
    // Everything is captured by value, the identity as a shared pointer, so the task may outlive
    // this call and the caller's credentials. It ignores the stop token it is handed; a client
    // built above carries the runtime's own in its options.
    app.runtime().spawn("account-info", [host, client, identity = state.identity, login = credentials.login,
                                         user_id = credentials.user_id, make_current](std::stop_token) {
        refresh_account_task(host, client, identity, login, user_id, make_current);
    });
    return client;
}

void refresh_account_task(std::string host, api::ApiClient client, IdentityHandle identity,
                          std::optional<std::string> stored_login, std::optional<std::string> stored_user_id,
                          bool make_current) {
    // Needs both values; if either is absent, the identity waits for the answer below.
    if (stored_login && stored_user_id)
        set_identity_if_ours(identity, host, make_current, *stored_login, *stored_user_id);

    auto info = query_account(client);
    if (!info) return;
    set_identity_if_ours(identity, host, make_current, info->login, info->user_id);
    // A further account on the identity's host may refresh the identity in memory, but the file is
    // left to the current account.
    if (make_current) cache::save_identity(host, info->login, info->user_id);

    // One read-modify-write of the stored list, so that a token refresh or a
    // pairing at the same moment is not undone.
    auto lock = secure_storage::credentials_lock();
    auto stored = secure_storage::load_credentials_for(host);
    // The account may have been removed while the request ran; stopping here keeps it from being
    // stored again.
    if (!stored || !stored->has_value()) return;
    secure_storage::Credentials account = std::move(**stored);
    // Only the login and the user id are replaced in the freshly loaded record, so tokens renewed
    // during the request are kept.
    account.login = info->login;
    account.user_id = info->user_id;
    (void)secure_storage::save_credentials(std::move(account));
}

void refresh_identity_task(agent::Application& app, std::string platform_url, api::ApiClient client,
                           IdentityHandle identity, std::function<void(agent::Application&)> after) {
    // A view into the by-value parameter, shortened without copying. Only the scheme goes; a port
    // or path stays in the text.
    std::string_view host_text = platform_url;
    while (host_text.substr(0, 8) == "https://") host_text.remove_prefix(8);
    while (host_text.substr(0, 7) == "http://") host_text.remove_prefix(7);
    std::string host(host_text);

    auto info = query_account(client);
    if (!info) return;
    // Unlike refresh_account_task, this writes the identity without comparing hosts: the session's
    // platform becomes the identity whatever was there before.
    cache::save_identity(host, info->login, info->user_id);
    {
        auto id = identity->lock();
        *id = cache::PersistedIdentity{host, info->login, info->user_id};
    }
    // Reached only after a usable answer, and with the identity's lock already released, so the
    // callback can take that lock itself.
    if (after) after(app);
}

void replay_deferred_vadu_requests_task(agent::Application& app, std::vector<secure_storage::Credentials> accounts) {
    if (accounts.empty()) return;
    std::vector<std::string> hosts;
    // Runs parallel to accounts: hosts[i] belongs to accounts[i], which the registration loop
    // below relies on.
    for (const auto& a : accounts) hosts.push_back(secure_storage::platform_host_of(a.platform));

    // The first account is the default, so the caller's order decides it; the early return above
    // guarantees that there is one.
    std::string support_host = hosts.front();
    if (auto last = cache::load_identity()) {
        // The saved host may be only a URL without its scheme, so it is brought to the registry's
        // key form before the comparison. With accounts on hosts a and b, a last identity on b
        // selects b; one on c matches nothing and leaves a.
        std::string key = secure_storage::platform_host_of(last->platform_host);
        if (std::find(hosts.begin(), hosts.end(), key) != hosts.end()) support_host = key;
    }
    base::log::info(kCoreTarget, "[REPORT] Support reports will be filed under {}", support_host);

    for (std::size_t i = 0; i < accounts.size(); ++i)
        register_platform_client(app, accounts[i], hosts[i] == support_host);

    // Must follow the loop: each client is in the registry once register_platform_client returns,
    // even though its account task may still be running.
    std::size_t replayed = bridge::replay_pending_vadu_requests(app);
    if (replayed > 0)
        base::log::info(kCoreTarget, "[PAIRING] Replayed {} deferred edit-request(s) after restoring clients",
                        replayed);
}

}  // namespace kestro_vadu::pairing
