#include "editor/save_handler.h"

#include <mutex>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/versions.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/uuid.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "editor/end_session.h"
#include "editor/log_targets.h"
#include "retry_queue/conflict_event.h"
#include "retry_queue/retry_queue.h"
#include "retry_queue/retry_steps.h"
#include "toasts/toasts.h"
#include "transfer/upload.h"

namespace kestro_vadu::editor {

namespace {

nlohmann::json file_payload(const watcher::WatchContext& c) {
    return {{"fileId", c.file_id}, {"platformHost", c.platform_host}};
}

// The save reached the server: a conflict that waited is settled by it, the
// card learns it, and a toast of an earlier failure of the file goes.
void emit_file_synced(const watcher::WatchContext& c) {
    c.conflict_pending->store(false);
    retry_queue::emit_file_synced(*c.app, c.platform_host, c.file_id);
}

// After a failed upload: the editor may have moved the file aside meanwhile
// (a save that keeps a backup). True when that settled the save: what the
// editor writes next is a change the watcher sees, so a missing copy is not
// waited for here.
bool settle_moved_away(const watcher::WatchContext& c, const std::filesystem::path& path, const std::string& server_id,
                       const std::optional<std::string>& local, const base::Clock& clock) {
    using retry_queue::MovedAside;
    const auto settled =
        retry_queue::settle_moved_aside(*c.app, c.api, c.platform_host, c.file_id, server_id, path, local, clock);
    if (settled == MovedAside::No) return false;
    if (settled == MovedAside::Sent) {
        // The settler said file-synced: the save reached the server.
        c.conflict_pending->store(false);
        base::log::info(kSessionTarget, "[SESSION] {} reached the server while the editor moved it aside", server_id);
    } else {
        base::log::info(kSessionTarget,
                        "[SESSION] {} was moved aside while it was sent — its new file is the next save", server_id);
    }
    return true;
}

void handle(const watcher::WatchContext& c, const std::filesystem::path& path, const base::Clock& clock) {
    agent::Application& app = *c.app;
    // Not watching: the session is being suspended or ended. A conflict
    // that waits for the user stays as it is on every road that does not
    // reach the server.
    if (!c.watching->load()) return;
    auto file_lock = api::files::local_file_lock(path);
    std::lock_guard held(*file_lock);
    if (!c.watching->load()) return;
    // An editor that moves the old file aside before it writes the new one
    // leaves the name empty for a while: nothing is saved yet. The new file's
    // arrival is a change of its own, and that change starts its save.
    if (!retry_queue::local_copy_exists(path)) {
        base::log::debug(kSessionTarget, "[SESSION] {} is missing for now — waiting for the editor to write it",
                         path.string());
        return;
    }

    std::string server_id = current_server_id(c.platform_host, c.file_id, c.server_file_id);
    const std::string name = c.current_name->with([](const std::string& s) { return s; });
    std::optional<std::string> local;
    if (auto h = api::files::known_md5(path)) local = *h;
    if (auto baseline = cache::persisted_synced_hash(c.platform_host, c.file_id, clock);
        local && baseline && !cache::hash_differs(*local, *baseline)) {
        base::log::debug(kSessionTarget, "[SESSION] {} unchanged since last sync — nothing to upload", server_id);
        editor_saved_server_version(c.platform_host, c.file_id, path);
        return;
    }

    if (!retry_queue::probe_connectivity(c.api)) {
        base::log::info(kSessionTarget, "[SESSION] Offline — queueing {} instead of uploading", server_id);
        app.emit("uploads-offline", {{"fileIds", nlohmann::json::array({c.file_id})},
                                     {"files", nlohmann::json::array({file_payload(c)})}});
        retry_queue::queue_failed_upload(c.retry_queue, c.platform_host, c.file_id, name, c.folder_id, path, c.api,
                                         false);
        return;
    }

    const auto baseline = cache::persisted_synced_hash(c.platform_host, c.file_id, clock);
    if (!baseline) {
        base::log::warn(kSessionTarget, "[SESSION] {} has no sync baseline — uploading without a conflict check",
                        server_id);
    } else if (auto info = api::files::resolve_moved_file(c.api, server_id, c.folder_id, name, clock)) {
        note_server_identity_change(c.platform_host, c.file_id, c.server_file_id, server_id, info->id);
        server_id = current_server_id(c.platform_host, c.file_id, c.server_file_id);
        if (info->hash && (cache::hash_differs(*info->hash, *baseline) || editor_unread(c.platform_host, c.file_id))) {
            if (!c.watching->load()) return;
            if (local && !cache::hash_differs(*local, *info->hash)) {
                base::log::info(kSessionTarget, "[SESSION] {} already on server (ack was lost) — refreshing baseline",
                                server_id);
                cache::set_persisted_synced_hash(c.platform_host, c.file_id, *local, clock);
                editor_saved_server_version(c.platform_host, c.file_id, path);
                emit_file_synced(c);
                return;
            }
            base::log::info(kSessionTarget, "[SESSION] Conflict detected for {}: server version changed", server_id);
            c.conflict_pending->store(true);
            const auto versions = api::files::get_file_versions(c.api, server_id);
            app.emit("file-conflict", retry_queue::conflict_payload(c.file_id, c.platform_host, name, versions, *info));
            return;
        }
    }

    if (!c.watching->load()) return;
    app.emit("file-uploading", file_payload(c));
    const std::string task = base::new_uuid_v4();
    base::log::info(kSessionTarget, "[SESSION] File modified, uploading {} (task={})", server_id, task);
    auto progress = [&app, file_id = c.file_id, host = c.platform_host](std::uint64_t sent, std::uint64_t total) {
        app.emit("file-upload-progress",
                 {{"fileId", file_id}, {"platformHost", host}, {"total", total}, {"transferred", sent}});
    };
    auto uploaded = transfer::upload_with_block_mode(c.api, server_id, name, c.folder_id, path, task, progress, clock);
    if (uploaded) {
        note_server_identity_change(c.platform_host, c.file_id, c.server_file_id, server_id, *uploaded);
        if (!c.watching->load()) return;
        base::log::info(kSessionTarget, "[SESSION] File synced: {}", *uploaded);
        std::optional<std::string> new_baseline;
        if (local) {
            new_baseline = api::files::adopt_server_baseline(c.api, *uploaded, path, *local, clock,
                                                             api::files::LocalRead::Remembered);
        } else if (auto h = api::files::known_md5(path)) {
            new_baseline = *h;
        }
        if (new_baseline) cache::set_persisted_synced_hash(c.platform_host, c.file_id, *new_baseline, clock);
        emit_file_synced(c);
        return;
    }

    if (settle_moved_away(c, path, server_id, local, clock)) return;
    const std::string error = uploaded.error().text;
    base::log::error(kSessionTarget, "[SESSION] Upload failed for {}: {}", server_id, error);
    const bool offline = !retry_queue::probe_connectivity(c.api);
    // Only a server that still answers can refuse an upload for good.
    const bool final = !offline && retry_queue::is_permanent_failure(api::files::status_from_error(error));
    auto payload = file_payload(c);
    payload["error"] = error;
    payload["final"] = final;
    payload["offline"] = offline;
    app.emit("file-sync-failed", payload);
    if (final) toasts::notify_sync_failed(app, c.platform_host, c.file_id, name);
    retry_queue::queue_failed_upload(c.retry_queue, c.platform_host, c.file_id, name, c.folder_id, path, c.api, final);
}

}  // namespace

void on_file_saved(const watcher::WatchContext& context, const std::filesystem::path& path, const base::Clock& clock) {
    handle(context, path, clock);
}

watcher::SaveHandler save_handler() {
    return [](const std::filesystem::path& path, watcher::WatchContext context, std::stop_token) {
        on_file_saved(context, path);
    };
}

}  // namespace kestro_vadu::editor
