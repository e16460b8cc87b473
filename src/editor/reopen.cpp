/*
 * Decides from three hashes (the working copy's, the server's and the last sync's) whether a live
 * session needs nothing, an upload through the retry queue, or a question to the user. A conflict
 * sets the session's shared flag, which its close detector is given too. The detector's reports
 * each run in a task of their own: a detected application's name goes into the session's client,
 * and a close takes the session out of the table before ending it.
 */
#include "editor/reopen.h"

#include "agent/application.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/versions.h"
#include "base/log.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "editor/end_session.h"
#include "editor/launcher.h"
#include "editor/log_targets.h"
#include "retry_queue/conflict_event.h"

namespace kestro_vadu::editor {

// An unanswered server query, a missing server hash and an unreadable copy all give an empty
// result, just as equal content does: the caller learns of a conflict only when the hashes could
// be compared.
std::optional<nlohmann::json> examine_reopened_session(std::string_view host, std::string_view file_id,
                                                       std::string_view folder_id, std::string_view file_name,
                                                       const std::filesystem::path& local_path,
                                                       const SharedFlag& conflict_pending, const api::ApiClient& api,
                                                       const retry_queue::RetryQueue& retry_queue) {
    const std::string server_id = cache::persisted_server_file_id(host, file_id).value_or(std::string(file_id));
    auto info = api::files::resolve_moved_file(api, server_id, folder_id, file_name);
    if (!info) return std::nullopt;
    // Stored before the hash checks, so that a new id is kept even when the comparison stops
    // below.
    if (info->id != server_id) cache::set_persisted_server_file_id(host, file_id, info->id);
    if (!info->hash) return std::nullopt;
    auto local = api::files::fresh_md5(local_path);
    if (!local) return std::nullopt;
    const auto baseline = cache::persisted_synced_hash(host, file_id);
    // Equal content settles the matter whatever the baseline says. With copy and server at H2 and
    // baseline H1, the baseline becomes H2; where none was stored, none is written.
    if (!cache::hash_differs(*local, *info->hash)) {
        // The server has the copy but the answer that said so was lost (the
        // agent stopped during the upload): the copy is the baseline, or the
        // next save would be taken for a conflict.
        if (baseline && cache::hash_differs(*local, *baseline)) cache::set_persisted_synced_hash(host, file_id, *local);
        return std::nullopt;
    }

    // Only words the log line below; the choice between queue and conflict does not depend on it.
    const bool locally_changed = !baseline || cache::hash_differs(*baseline, *local);
    // The copy differs from the server here, so a server still at the baseline means that only the
    // copy changed. Baseline H1, server H1 and copy H2 queue the upload; baseline H1 and server H3
    // make a conflict, whether the copy is at H1 or H2. Without a baseline nothing shows that the
    // server stood still, and the user is asked.
    if (baseline && !cache::hash_differs(*baseline, *info->hash)) {
        base::log::info(kLibTarget, "[SESSION] {} holds changes the server does not have — queueing them", file_id);
        retry_queue::queue_failed_upload(retry_queue, host, file_id, file_name, folder_id, local_path, api, false);
        return std::nullopt;
    }
    base::log::info(kLibTarget,
                    "[SESSION] {} changed on the server since the last sync{} — asking the user, not overwriting "
                    "under the editor",
                    file_id, locally_changed ? " (and locally)" : "");
    // Set before the version query and before the payload is returned, so the flag already stands
    // when the conflict is announced.
    conflict_pending->store(true);
    const auto versions = api::files::get_file_versions(api, info->id);
    return retry_queue::conflict_payload(file_id, host, file_name, versions, *info);
}

// For callers with nothing to do between finding a conflict and announcing it; `resume_session`
// calls `examine_reopened_session` itself, because it stores the payload first.
void check_reopened_session(agent::Application& app, std::string_view host, std::string_view file_id,
                            std::string_view folder_id, std::string_view file_name,
                            const std::filesystem::path& local_path, const SharedFlag& conflict_pending,
                            const api::ApiClient& api, const retry_queue::RetryQueue& retry_queue) {
    if (auto conflict = examine_reopened_session(host, file_id, folder_id, file_name, local_path, conflict_pending, api,
                                                 retry_queue))
        app.emit("file-conflict", *conflict);
}

void start_close_detection(agent::Application& app, std::string_view file_id, const ActiveSession& session,
                           const SessionHooks& hooks) {
    // The host is copied, so the callback does not depend on `session` still existing; `app` is
    // held by reference and must outlive the detector and its tasks.
    auto callback = [&app, host = session.platform_host](const std::string& id, const std::string& kind,
                                                         const std::optional<std::string>& name) {
        // Ending a session can take long, so the callback only hands the report over. The task
        // copies its arguments, as the references last only for the call.
        app.runtime().spawn("close-event", [&app, host, id, kind, name](std::stop_token) {
            handle_close_detector_event(app, host, id, kind, name);
        });
    };
    auto handle = watcher::spawn_close_detector(
        app.runtime(), session.local_path, std::string(file_id), session.editor_pid, session.app_name,
        std::move(callback), session.conflict_pending, session.launched_at, hooks.detector, session.saves_under_way);
    session.close_detector->with([&](auto& slot) { slot = std::move(handle); });
}

void handle_close_detector_event(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                                 std::string_view kind, const std::optional<std::string>& app_name) {
    const std::string key = session_key(platform_host, file_id);
    if (kind == "app-detected") {
        // The name comes from another process: what is logged, stored and
        // shown carries no control characters.
        std::optional<std::string> name;
        if (app_name) name = strip_control_chars(*app_name);
        base::log::info(kLibTarget, "[CLOSE] App detected for {}: {}", file_id, debug_form(name));
        // Looked up by key, since the session may have ended before this task ran; the name is
        // then not stored, but the event below still goes out.
        app.state().sessions->with([&](auto& sessions) {
            if (auto it = sessions.find(key); it != sessions.end()) it->second->api.set_app_name(name);
        });
        app.emit("file-app-detected", {{"appName", name ? nlohmann::json(*name) : nlohmann::json(nullptr)},
                                       {"fileId", file_id},
                                       {"platformHost", platform_host}});
        return;
    }
    if (kind != "closed") return;
    base::log::info(kLibTarget, "[CLOSE] Auto-stopping session for {}", file_id);
    // Held until the end is done, as for a stop.
    auto [session, hold] = take_and_hold_live_session(app.state(), key);
    // Something else, such as a stop, took the session first. Whoever takes it from the table ends
    // it, so it is not ended twice here.
    if (!session) {
        base::log::info(kLibTarget, "[CLOSE] Session {} already removed, skipping session-ended event", file_id);
        return;
    }
    // The event follows the end, so a listener hears of it only once `end_session` has returned.
    end_session(*session, false, false);
    app.emit("session-ended", {{"fileId", file_id}, {"platformHost", platform_host}, {"reason", "file-closed"}});
    base::log::info(kLibTarget, "[CLOSE] Session ended for {}", file_id);
}

}  // namespace kestro_vadu::editor
