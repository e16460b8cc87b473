#include "editor/sign_out.h"

#include <fmt/format.h>

#include "agent/application.h"
#include "agent/flags.h"
#include "base/log.h"
#include "cache/local_files.h"
#include "editor/end_session.h"
#include "editor/kept_copy_watch.h"
#include "editor/log_targets.h"
#include "editor/session.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::editor {

namespace {

base::Error clear_failed(const base::Error& e) {
    return base::Error(fmt::format("Failed to clear credentials: {}", e.text));
}

// One session of a signed-out account: ended as a stop ends it, and the
// page's card goes with it.
void end_signed_out(agent::Application& app, const ActiveSession& s, const base::Clock& clock,
                    const SessionHooks& hooks) {
    if (end_session(s, true, false, clock)) watch_kept_copy(app, kept_copy_of(s), hooks);
    app.emit("session-ended", {{"fileId", s.file_id}, {"platformHost", s.platform_host}, {"reason", "signed-out"}});
}

}  // namespace

base::Result<void> sign_out(agent::Application& app, std::string_view platform, const base::Clock& clock,
                            const SessionHooks& hooks) {
    agent::AppState& state = app.state();
    const std::string host = secure_storage::platform_host_of(platform);
    std::vector<std::string> keys;
    state.sessions->with([&](const auto& sessions) {
        for (const auto& [key, s] : sessions)
            if (secure_storage::platform_host_of(s->api.base_url()) == host) keys.push_back(key);
    });
    // Each session ends with the table held, so that no start of the
    // account's files slips in between its end and the account's removal.
    for (const auto& key : keys) {
        state.sessions->with([&](auto& sessions) {
            auto node = sessions.extract(key);
            if (node) end_signed_out(app, *node.mapped(), clock, hooks);
        });
    }
    state.clients->with([&](auto& clients) { clients.erase(host); });
    state.identity->with([&](auto& identity) {
        // The identity keeps the URL without its scheme, port included: read
        // back as a URL, it names the same host as the account.
        if (identity &&
            secure_storage::platform_host_of(secure_storage::ensure_https_scheme(identity->platform_host)) == host)
            identity.reset();
    });
    if (auto r = secure_storage::remove_credentials(host); !r) return clear_failed(r.error());
    base::log::info(kLibTarget, "[PAIRING] Signed out from {} — credentials cleared", host);
    if (!secure_storage::has_paired_accounts()) agent::pairing_mode().store(true);
    return {};
}

base::Result<void> sign_out_all(agent::Application& app, const base::Clock& clock, const SessionHooks& hooks) {
    agent::AppState& state = app.state();
    std::vector<std::string> keys;
    state.sessions->with([&](const auto& sessions) {
        for (const auto& [key, s] : sessions) keys.push_back(key);
    });
    // Each key stays held until its session has ended, so that a start of
    // the file meanwhile cannot open it and then lose the server lock and
    // the registry entry to this end.
    for (const auto& key : keys) {
        if (auto held = take_and_hold_live_session(state, key); held.session)
            end_signed_out(app, *held.session, clock, hooks);
    }
    state.clients->with([](auto& clients) { clients.clear(); });
    state.identity->with([](auto& identity) { identity.reset(); });
    if (auto r = secure_storage::save_all_credentials({}); !r) return clear_failed(r.error());
    base::log::info(kLibTarget, "[PAIRING] Signed out from all accounts — credentials cleared");
    agent::pairing_mode().store(true);
    return {};
}

}  // namespace kestro_vadu::editor
