#include "editor/resume_session.h"

#include <memory>
#include <system_error>
#include <utility>

#include "agent/application.h"
#include "api/locks/locks.h"
#include "api/registry.h"
#include "base/log.h"
#include "base/text.h"
#include "editor/end_session.h"
#include "editor/launcher.h"
#include "editor/log_targets.h"
#include "editor/recovery.h"
#include "editor/reopen.h"
#include "editor/start_session.h"
#include "retry_queue/retry_queue.h"
#include "secure_storage/platform_key.h"
#include "watcher/close_detector.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::editor {

namespace {

struct Resumed {
    std::string key;
    std::weak_ptr<ActiveSession> session;
    agent::SessionInfo info;
    std::optional<nlohmann::json> conflict;  // the one its start found
};

base::Guarded<std::vector<Resumed>>& resumed_list() {
    static base::Guarded<std::vector<Resumed>> list;
    return list;
}

// The platform's registered client, so that a pairing again reaches this
// session too; registered here from the stored account when the start-up
// has not registered it yet (the account restore then shares it). None
// without a stored account.
std::optional<api::ApiClient> platform_client_for(agent::Application& app, const std::string& platform_url,
                                                  const std::string& host) {
    if (auto registered = api::platform_client(app.state().clients, platform_url)) return registered;
    api::ClientOptions options;
    options.oauth_client_id = app.config().oauth_client_id;
    options.stop = app.runtime().stop_token();
    api::ApiClient fresh(secure_storage::normalize_platform_url(platform_url), std::move(options));
    if (!use_stored_account(fresh, platform_url)) return std::nullopt;
    return app.state().clients->with([&](auto& clients) { return clients.try_emplace(host, fresh).first->second; });
}

struct ServerLock {
    bool ours = false;     // this session holds it, and its end releases it
    bool carried = false;  // the file carries a lock, this session's or not
};

// The server lock the previous run held, asked for again as an opening asks
// for it: the server grants it to its holder, or takes it anew when it let it
// go. A lock the server says somebody else holds (a colleague took the file
// while the agent was away) is not this session's, and its end must not
// release it.
ServerLock take_server_lock_again(const api::ApiClient& client, const std::string& server_id,
                                  const std::string& file_id) {
    const auto failed = api::locks::lock_file(client, server_id);
    if (!failed) {
        base::log::info(kLibTarget, "[RECOVERY] {} locked on the server again", file_id);
        return {true, true};
    }
    if (failed->kind == api::locks::LockError::Kind::AlreadyLocked) {
        base::log::warn(kLibTarget, "[RECOVERY] {} is locked on the server by somebody else — not this session's: {}",
                        file_id, failed->text);
        return {false, true};
    }
    base::log::warn(kLibTarget, "[RECOVERY] Could not lock {} again: {}", file_id, failed->text);
    return {};
}

}  // namespace

bool working_copy_held(const std::filesystem::path& path, const InUseProbeFn& probe, platform::WindowList& windows) {
    // A process holding it, or refusing others to write it, is the one sure
    // sign. Any owner file of the folder, or a window title alone, may
    // belong to an office that crashed or to another document (a mail "Re:
    // report.odt"): a session taken up on them would never end.
    if (const auto held = probe(path); held.in_use && held.reason != "owner-file") return true;
    const std::string name = base::utf8_sanitize(path.filename().string());
    return !name.empty() && watcher::document_owner_file_present(path, std::nullopt) &&
           watcher::find_window_by_title(windows.visible_windows(), name).has_value();
}

bool resume_session(agent::Application& app, const cache::PersistedSession& record, const SessionHooks& hooks) {
    if (!record.local_path || !record.file_name || !record.folder_id) return false;
    const std::string host = secure_storage::platform_host_of(record.platform_url);
    const std::string key = session_key(host, record.file_id);
    // Held until the session is in the table: a start of the file meanwhile
    // is told a session is active instead of opening it a second time.
    KeyHold hold;
    app.state().sessions->with([&](auto& sessions) {
        if (!sessions.contains(key)) hold = try_hold_free_key(key);
    });
    if (!hold) return false;
    const auto client = platform_client_for(app, record.platform_url, host);
    if (!client) return false;

    auto s = std::make_shared<ActiveSession>();
    s->file_id = record.file_id;
    s->file_name = *record.file_name;
    s->folder_id = *record.folder_id;
    s->local_path = *record.local_path;
    s->cache_file_id = s->local_path.parent_path().filename().string();
    s->platform_host = host;
    s->api = *client;
    s->retry_queue = *app.state().retry_queue;
    const std::string server_id = record.server_file_id.value_or(record.file_id);
    s->server_file_id->with([&](std::string& id) { id = server_id; });
    s->current_name->with([&](std::string& n) { n = s->file_name; });
    if (const auto holders = watcher::restart_manager_probe(s->local_path); !holders.names.empty()) {
        s->app_name = strip_control_chars(holders.names.front());
        s->editor_pid = holders.pids.front();
    }
    if (record.locked) {
        const ServerLock lock = take_server_lock_again(s->api, server_id, s->file_id);
        s->locked = lock.ours;
        s->server_locked = lock.carried;
    }

    if (auto started = restart_watcher(*s, app); !started) {
        base::log::warn(kLibTarget, "[RECOVERY] Could not watch {} again: {}", s->file_id, started.error().text);
        return false;
    }
    start_close_detection(app, s->file_id, *s, hooks);
    (void)insert_live_session(app.state(), key, s);
    if (s->locked != record.locked) {
        cache::PersistedSession updated = record;
        updated.locked = s->locked;
        cache::settle_stale_session(record, updated);
    }

    const agent::SessionInfo info = session_info_of(*s, load_folder_names(s->folder_id, s->api), record.platform_url);
    resumed_list().with([&](auto& list) {
        std::erase_if(list, [&](const Resumed& r) { return r.key == key || r.session.expired(); });
        list.push_back({key, s, info, std::nullopt});
    });
    app.emit("session-resumed", agent::to_json_value(info));
    const retry_queue::RetryQueue& queue = *app.state().retry_queue;
    retry_queue::ensure_retry_worker(app, queue, s->api);
    // Edits saved while the agent was away go out as a later save would. A
    // conflict they meet goes into the list before it is announced: a page
    // that was not listening yet learns it with the session.
    if (auto conflict = examine_reopened_session(host, s->file_id, s->folder_id, s->file_name, s->local_path,
                                                 s->conflict_pending, s->api, queue)) {
        resumed_list().with([&](auto& list) {
            for (auto& r : list)
                if (r.key == key && r.session.lock() == s) r.conflict = *conflict;
        });
        app.emit("file-conflict", *conflict);
    }
    base::log::info(kLibTarget, "[RECOVERY] {} is still open in its application — session taken up again", s->file_id);
    return true;
}

std::vector<ResumedSession> resumed_sessions(agent::Application& app) {
    std::vector<ResumedSession> out;
    const auto list = resumed_list().with([](const auto& l) { return l; });
    app.state().sessions->with([&](auto& sessions) {
        for (const auto& r : list) {
            // Only while that very session is live: a later opening of the
            // file is the panel's own card.
            auto it = sessions.find(r.key);
            if (it == sessions.end() || it->second != r.session.lock()) continue;
            ResumedSession resumed{r.info, std::nullopt};
            if (it->second->conflict_pending->load()) resumed.conflict = r.conflict;
            out.push_back(std::move(resumed));
        }
    });
    return out;
}

}  // namespace kestro_vadu::editor
