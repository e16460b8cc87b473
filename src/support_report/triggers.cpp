/*
 * Gathers who is signed in and which API client to use, then hands both to submit_support_report
 * with the support account and the runtime's stop token. The identity is copied once and the
 * client chosen from that copy, so a sign-in change in between cannot mix two accounts. The tray
 * path turns the outcome into a log line and a toast, while the command path returns it to its
 * caller.
 */
#include "support_report/triggers.h"

#include <algorithm>

#include "base/log.h"
#include "i18n/i18n.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"
#include "shell/shell.h"
#include "support_report/report.h"

namespace kestro_vadu::support_report {
namespace {

using Clients = std::map<std::string, api::ApiClient>;

std::optional<cache::PersistedIdentity> signed_in(agent::AppState& state) {
    return state.identity->with([](const auto& id) { return id; });
}

// The map is keyed by host, so the given text goes through platform_host_of first. The client is
// returned by value and outlives the caller's lock on the map.
std::optional<api::ApiClient> client_of(const Clients& clients, std::string_view host_text) {
    auto it = clients.find(secure_storage::platform_host_of(host_text));
    if (it == clients.end()) return std::nullopt;
    return it->second;
}

// Toasts carry a title and a body only; one that cannot be shown is dropped.
void toast(agent::Application& app, std::string title, std::string body) {
    auto* sh = app.shell();
    if (!sh) return;
    shell::Notification n;
    n.title = std::move(title);
    n.body = std::move(body);
    (void)sh->notify(std::move(n));
}

}  // namespace

std::optional<api::ApiClient> tray_report_client(agent::AppState& state,
                                                 const std::optional<cache::PersistedIdentity>& identity) {
    auto clients = state.clients->lock();
    // A signed-in identity without a registered client gives none; another host's client is not
    // tried.
    if (identity) return client_of(*clients, identity->platform_host);
    if (clients->empty()) return std::nullopt;
    return clients->begin()->second;
}

std::optional<api::ApiClient> command_report_client(agent::AppState& state,
                                                    const std::optional<cache::PersistedIdentity>& identity) {
    auto clients = state.clients->lock();
    if (identity) return client_of(*clients, identity->platform_host);
    // The last identity only finds the client; the report is still filed
    // without an identity.
    if (auto last = cache::load_identity())
        if (auto c = client_of(*clients, last->platform_host)) return c;
    auto accounts = secure_storage::load_all_credentials();
    // A failed read of the stored accounts counts as having none.
    if (!accounts || accounts->empty()) return std::nullopt;
    // Newest first; the sort is stable, so with created_at 5, 9, 9 the 9 stored earlier wins. Only
    // that account's host is looked up: if it has no client, the result is none and older accounts
    // are not tried.
    std::stable_sort(accounts->begin(), accounts->end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return client_of(*clients, accounts->front().platform);
}

void send_support_report_task(agent::Application& app) {
    auto identity = signed_in(app.state());
    auto client = tray_report_client(app.state(), identity);
    auto outcome = submit_support_report(support_account(app.config()), std::move(identity), std::move(client),
                                         base::system_clock(), app.runtime().stop_token());
    if (outcome) {
        base::log::info(base::log::kCoreTarget, "[REPORT] Sent successfully: {}", *outcome);
        toast(app, std::string(i18n::t("notif.report_sent.title")), std::string(i18n::t("notif.report_sent.body")));
    } else {
        base::log::error(base::log::kCoreTarget, "[REPORT] Send failed: {}", outcome.error().text);
        toast(app, std::string(i18n::t("notif.report_failed.title")),
              i18n::tf("notif.report_failed.body", outcome.error().text));
    }
}

void spawn_support_report_task(agent::Application& app) {
    // The lambda holds app by reference, so app must outlive the task. It ignores the token it is
    // given because the task takes the runtime's own.
    app.runtime().spawn("support-report", [&app](std::stop_token) { send_support_report_task(app); });
}

base::Result<std::string> send_support_report(agent::Application& app) {
    auto identity = signed_in(app.state());
    auto client = command_report_client(app.state(), identity);
    return submit_support_report(support_account(app.config()), std::move(identity), std::move(client),
                                 base::system_clock(), app.runtime().stop_token());
}

}  // namespace kestro_vadu::support_report
