#include "editor/end_session.h"

#include <chrono>
#include <system_error>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/versions.h"
#include "api/locks/locks.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cache/cache_folders.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "editor/log_targets.h"
#include "editor/save_handler.h"
#include "retry_queue/retry_steps.h"
#include "transfer/upload.h"
#include "watcher/close_detector.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::editor {

namespace {

std::string read_text(const SharedText& cell) {
    return cell->with([](const std::string& s) { return s; });
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Whether the working copy is there, looking again for a while when it is
// not: a copy missing at one look is not gone.
bool wait_for_copy(const ActiveSession& s, const base::Clock& clock) {
    if (retry_queue::local_copy_exists(s.local_path)) return true;
    base::log::info(kSessionTarget, "[SESSION] {} is missing from its folder — waiting for it to come back",
                    s.file_name);
    return retry_queue::wait_for_local_copy(s.local_path, clock);
}

// The final sync, under the file's lock: whether the server holds what the
// working copy holds once it is done.
bool final_sync(const ActiveSession& s, const base::Clock& clock) {
    if (!wait_for_copy(s, clock)) {
        base::log::warn(kSessionTarget,
                        "[SESSION] {} is still missing — keeping its folder and its entry, nothing is known to be "
                        "synced",
                        s.file_name);
        return false;
    }
    auto file_lock = api::files::local_file_lock(s.local_path);
    std::lock_guard held(*file_lock);

    // Read afresh, not from what an earlier read knows: a write through a
    // shared mapping moves none of the file's times and raises no change
    // notice, and this is the last look before the copy is called synced.
    auto local = api::files::fresh_md5(s.local_path);
    if (!local) {
        base::log::error(kSessionTarget, "[SESSION] Cannot hash {} before closing ({}) — keeping the local copy",
                         s.file_name, local.error().text);
        return false;
    }
    const auto baseline = cache::persisted_synced_hash(s.platform_host, s.file_id, clock);
    if (baseline && !cache::hash_differs(*local, baseline)) return true;

    std::string server_id = session_server_id(s);
    const std::string name = read_text(s.current_name);
    std::optional<std::string> server_hash;
    if (auto info = api::files::resolve_moved_file(s.api, server_id, s.folder_id, name, clock)) {
        refresh_server_identity(s, info->id);
        server_id = session_server_id(s);
        server_hash = info->hash;
    }

    if (!baseline) {
        // Without a record of the last sync, only the server's hash tells
        // whether the copy holds edits: a copy that differs, or that cannot
        // be compared, stays where it is.
        if (server_hash && !cache::hash_differs(*local, view(server_hash))) {
            cache::set_persisted_synced_hash(s.platform_host, s.file_id, *local, clock);
            return true;
        }
        base::log::warn(kSessionTarget,
                        "[SESSION] {} has no sync baseline and may differ from the server — keeping the local copy",
                        name);
        return false;
    }

    switch (cache::classify_sync_state(*local, view(server_hash), view(baseline))) {
        case cache::SyncState::Unchanged:
            return true;
        case cache::SyncState::AlreadyOnServer:
            base::log::info(kSessionTarget,
                            "[SESSION] {} is already on the server — refreshing the baseline, not re-uploading", name);
            cache::set_persisted_synced_hash(s.platform_host, s.file_id, *local, clock);
            return true;
        case cache::SyncState::BothChanged:
            base::log::warn(kSessionTarget,
                            "[SESSION] {} changed on both sides — keeping the local copy instead of overwriting the "
                            "server",
                            name);
            return false;
        case cache::SyncState::LocalChanged:
            break;
    }

    base::log::info(kSessionTarget, "[SESSION] {} holds changes the server does not have — syncing before close", name);
    auto uploaded = transfer::upload_with_block_mode(s.api, server_id, name, s.folder_id, s.local_path,
                                                     base::new_uuid_v4(), {}, clock);
    if (!uploaded) {
        base::log::error(kSessionTarget, "[SESSION] Final sync failed for {}: {} — queued for retry", name,
                         uploaded.error().text);
        retry_queue::queue_failed_upload(s.retry_queue, s.platform_host, s.file_id, name, s.folder_id, s.local_path,
                                         s.api, false);
        return false;
    }
    refresh_server_identity(s, *uploaded);
    const std::string baseline_now = api::files::adopt_server_baseline(s.api, *uploaded, s.local_path, *local, clock);
    cache::set_persisted_synced_hash(s.platform_host, s.file_id, baseline_now, clock);
    auto again = api::files::fresh_md5(s.local_path);
    if (again && !cache::hash_differs(*again, baseline_now)) {
        base::log::info(kSessionTarget, "[SESSION] Final sync succeeded for {}", name);
        return true;
    }
    base::log::info(kSessionTarget, "[SESSION] {} was saved again during the final sync — keeping it for retry", name);
    retry_queue::queue_failed_upload(s.retry_queue, s.platform_host, s.file_id, name, s.folder_id, s.local_path, s.api,
                                     false);
    return false;
}

bool copy_still_open(const ActiveSession& s) {
    const auto probe = watcher::probe_file_in_use(s.local_path);
    if (probe.in_use) base::log::debug(kSessionTarget, "[SESSION] {} is still held ({})", s.file_name, probe.reason);
    return probe.in_use;
}

}  // namespace

bool end_session(const ActiveSession& s, bool clean_cache, bool skip_final_sync, const base::Clock& clock) {
    suspend_watcher(s);
    clear_editor_unread(s.platform_host, s.file_id);
    const bool synced = skip_final_sync || final_sync(s, clock);
    const std::string server_id = session_server_id(s);
    // An end the user asks for while the application still has the copy
    // open: the folder and the entry stay, so that what the application
    // saves later is found by the next start or the next open.
    const bool still_open = clean_cache && synced && copy_still_open(s);

    if (still_open) {
        base::log::info(kSessionTarget,
                        "[SESSION] Keeping cache and entry for {} — the document is still open in its application",
                        s.file_name);
    } else if (clean_cache && synced) {
        base::log::debug(kSessionTarget, "[SESSION] Cleaning cache for {}", s.file_name);
        cache::clean_cache(s.platform_host, s.cache_file_id);
    } else if (clean_cache) {
        base::log::info(kSessionTarget,
                        "[SESSION] Keeping cache for {} — it still holds changes the server does not have",
                        s.file_name);
    } else {
        base::log::debug(kSessionTarget, "[SESSION] Keeping cache for {} (auto-close)", s.file_name);
    }

    // The entry goes only once the lock is released: a run that ends before
    // leaves the next start to release it.
    const bool keep_entry = !synced || still_open;
    if (!synced)
        base::log::info(kSessionTarget, "[SESSION] Keeping {} registered for recovery — upload still pending",
                        s.file_name);

    bool unlocked = true;
    if (!s.locked) {
        base::log::debug(kSessionTarget, "[SESSION] No server lock held for {}", s.file_name);
    } else {
        base::log::info(kSessionTarget, "[SESSION] Unlocking {}", s.file_name);
        auto answer = api::locks::unlock_file_under(s.api, server_id, s.file_id);
        unlocked = static_cast<bool>(answer);
        if (!answer) {
            base::log::error(kSessionTarget, "[SESSION] Unlock failed for {}: {}", s.file_name, answer.error().text);
            // Colleagues stay locked out of a file nobody edits until the lock
            // goes: the worker releases it once the server answers again.
            if (retry_queue::unlock_awaits_server(answer.error()))
                retry_queue::queue_failed_unlock(s.retry_queue, {s.platform_host, s.file_id, server_id, s.api});
        }
    }
    if (still_open) {
        cache::mark_persisted_finished_open(s.platform_host, s.file_id, !unlocked, clock);
        return true;
    }
    if (!unlocked) return false;
    if (keep_entry) {
        // The kept entry no longer owns a lock: the recovery must not release
        // one that somebody takes meanwhile.
        (void)cache::set_persisted_locked(s.platform_host, s.file_id, false, clock);
    } else {
        cache::remove_persisted_session(s.platform_host, s.file_id, clock);
    }
    return false;
}

void suspend_watcher(const ActiveSession& s) {
    s.watching->store(false);
    std::optional<watcher::CloseDetectorHandle> detector;
    s.close_detector->with([&](auto& slot) {
        detector = std::move(slot);
        slot.reset();
    });
    if (detector) detector->cancel();
    base::log::debug(kSessionTarget, "[SESSION] Suspending watcher for {}", s.file_name);
    // Taken out first and stopped outside the slot's lock: stopping waits
    // for the watcher's thread.
    std::optional<watcher::FileWatcher> running;
    s.watcher->with([&](auto& slot) {
        running = std::move(slot);
        slot.reset();
    });
    if (running) watcher::stop_file_watcher(*running);
}

base::Result<void> restart_watcher(const ActiveSession& s, agent::Application& app) {
    auto slot = s.watcher->lock();
    if (slot->has_value()) return {};
    s.watching->store(true);
    auto started = watcher::start_file_watcher(s.local_path, s.api, s.platform_host, s.folder_id, s.server_file_id,
                                               s.current_name, s.file_id, app, s.retry_queue, s.conflict_pending,
                                               s.watching, save_handler(), s.saves_under_way);
    if (!started) return std::move(started).error();
    *slot = std::move(*started);
    return {};
}

std::string current_server_id(std::string_view platform_host, std::string_view file_id,
                              const SharedText& server_file_id) {
    if (auto id = cache::persisted_server_file_id(platform_host, file_id)) return *id;
    return read_text(server_file_id);
}

std::string session_server_id(const ActiveSession& s) {
    return current_server_id(s.platform_host, s.file_id, s.server_file_id);
}

void note_server_identity_change(std::string_view platform_host, std::string_view file_id,
                                 const SharedText& server_file_id, std::string_view current_id,
                                 std::string_view new_id) {
    if (base::trim(new_id).empty() || new_id == current_id) return;
    base::log::info(kSessionTarget, "[SESSION] {} is {} on the server now (was {})", file_id, new_id, current_id);
    server_file_id->with([&](std::string& id) { id = std::string(new_id); });
    cache::set_persisted_server_file_id(platform_host, file_id, new_id);
}

void refresh_server_identity(const ActiveSession& s, std::string_view reported_id) {
    note_server_identity_change(s.platform_host, s.file_id, s.server_file_id, session_server_id(s), reported_id);
}

}  // namespace kestro_vadu::editor
