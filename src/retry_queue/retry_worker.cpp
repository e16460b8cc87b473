#include "retry_queue/retry_worker.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/locks/locks.h"
#include "base/log.h"
#include "base/uuid.h"
#include "cache/registry.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_steps.h"
#include "toasts/toasts.h"
#include "transfer/upload.h"

namespace kestro_vadu::retry_queue {

namespace {

enum class Fate { Drop, Keep };

void give_up(agent::Application& app, PendingUpload& entry, std::string_view suffix, const std::string& error,
             const std::string& shown_error) {
    base::log::error(kRetryLogTarget, "[RETRY] Giving up on {} after {} attempt(s){}: {}", entry.file_id,
                     entry.attempts, suffix, error);
    emit_file_sync_failed(app, entry, shown_error, true, false);
    toasts::notify_sync_failed(app, entry.platform_host, entry.file_id, entry.file_name);
    entry.permanent = true;
}

Fate upload_attempt(agent::Application& app, PendingUpload& entry, const std::optional<std::string>& local_hash,
                    const base::Clock& clock) {
    // Only attempts that really sent something count: offline passes,
    // deferred checks and conflicts leave the count alone.
    ++entry.attempts;
    const std::string task = base::new_uuid_v4();
    base::log::info(kRetryLogTarget, "[RETRY] Retrying upload for {} (attempt {}/{})", entry.file_id, entry.attempts,
                    kMaxRetryAttempts);
    // Read after the check, which may have recorded a moved file's new id.
    const std::string id = pending_upload_server_id(entry);
    auto uploaded = transfer::upload_with_block_mode(entry.api, id, entry.file_name, entry.folder_id, entry.local_path,
                                                     task, {}, clock);
    if (uploaded) {
        base::log::info(kRetryLogTarget, "[RETRY] Upload succeeded for {}", entry.file_id);
        note_pending_upload_new_id(entry, *uploaded);
        store_uploaded_baseline(entry, entry.api, *uploaded, local_hash, clock);
        emit_file_synced(app, entry);
        return Fate::Drop;
    }
    if (settle_entry_moved_aside(app, entry, entry.api, id, local_hash, clock)) return Fate::Drop;
    const std::string& error = uploaded.error().text;
    if (is_permanent_failure(failure_status(uploaded.error()))) {
        give_up(app, entry, " (permanent error)", error, error);
    } else if (entry.attempts < kMaxRetryAttempts) {
        base::log::warn(kRetryLogTarget, "[RETRY] Upload still failing for {} (attempt {}): {}", entry.file_id,
                        entry.attempts, error);
        emit_file_sync_failed(app, entry, error, false, false);
    } else {
        give_up(app, entry, "", error, i18n::tf("err.sync_gave_up", entry.attempts, error));
    }
    return Fate::Keep;
}

Fate handle_entry(agent::Application& app, const RetryQueue& queue, PendingUpload& entry, const base::Clock& clock) {
    using Outcome = RemoteCheck::Outcome;
    // Held until the entry is finished, so that no save, recovery or
    // conflict command sends the same file meanwhile.
    auto file_lock = api::files::local_file_lock(entry.local_path);
    std::lock_guard held(*file_lock);

    // A copy missing at one look may be a save by rename under way.
    if (!wait_for_local_copy(entry.local_path, clock)) {
        base::log::warn(kRetryLogTarget, "[RETRY] Local file gone for {}, dropping from queue", entry.file_id);
        return Fate::Drop;
    }
    const auto local_hash = local_hash_of(entry);
    if (upload_already_sent(entry, local_hash)) {
        base::log::info(kRetryLogTarget, "[RETRY] {} was already sent — dropping from queue", entry.file_id);
        emit_file_synced(app, entry);
        return Fate::Drop;
    }
    switch (check_remote_state(app, queue, entry, entry.api, local_hash, clock).outcome) {
        case Outcome::Gone:
            emit_file_sync_failed(app, entry, i18n::t("err.file_gone"), true, false);
            return Fate::Drop;
        case Outcome::AlreadyOnServer:
            emit_file_synced(app, entry);
            return Fate::Drop;
        case Outcome::Conflict:
        case Outcome::Unverified:
            return Fate::Keep;
        case Outcome::Proceed:
            break;
    }
    return upload_attempt(app, entry, local_hash, clock);
}

// The uploads of one pass: held while the server does not answer, else
// each brought to an end or kept for the next pass.
void run_upload_pass(agent::Application& app, const RetryQueue& queue, const std::vector<PendingUpload>& snapshot,
                     bool online, RetryWorkerState& state, const base::Clock& clock, std::stop_token stop) {
    std::deque<PendingUpload> taken;
    {
        auto q = queue.queue->lock();
        if (!online) {
            if (!state.offline) {
                base::log::warn(kRetryLogTarget, "[RETRY] Network unreachable, holding {} pending uploads",
                                snapshot.size());
                state.offline = true;
            }
            emit_uploads_state(app, "uploads-offline", snapshot);
            return;
        }
        if (state.offline) {
            base::log::info(kRetryLogTarget, "[RETRY] Network restored, resuming uploads");
            state.offline = false;
            emit_uploads_state(app, "uploads-online", snapshot);
        }
        base::log::debug(kRetryLogTarget, "[RETRY] Processing {} pending uploads", snapshot.size());
        taken.swap(*q);
    }

    // The queue's lock is never held while an entry is handled: saves of
    // other files queue meanwhile, and a file lock is never waited for
    // under it.
    std::vector<PendingUpload> keep;
    for (auto& entry : taken) {
        if (entry.permanent || stop.stop_requested() || handle_entry(app, queue, entry, clock) == Fate::Keep)
            keep.push_back(std::move(entry));
    }
    if (keep.empty()) return;
    queue.queue->with([&](std::deque<PendingUpload>& q) {
        for (auto& e : keep) q.push_back(std::move(e));
    });
}

bool unlocks_waiting(const RetryQueue& queue) {
    return queue.unlocks->with([](const std::vector<PendingUnlock>& unlocks) { return !unlocks.empty(); });
}

// The releases that waited for the server, tried now that it answers; each
// goes once released, or once the server refuses it.
void release_pending_unlocks(const RetryQueue& queue) {
    std::vector<PendingUnlock> taken;
    queue.unlocks->with([&](std::vector<PendingUnlock>& unlocks) { taken.swap(unlocks); });
    std::vector<PendingUnlock> keep;
    for (auto& u : taken) {
        auto answer = api::locks::unlock_file_under(u.api, u.server_id, u.file_id);
        if (answer) {
            base::log::info(kRetryLogTarget, "[RETRY] Released the server lock of {} now that the server answers",
                            u.file_id);
            (void)cache::set_persisted_locked(u.platform_host, u.file_id, false);
        } else if (unlock_awaits_server(answer.error())) {
            keep.push_back(std::move(u));
        } else {
            base::log::error(kRetryLogTarget, "[RETRY] Unlock failed for {}: {}", u.file_id, answer.error().text);
        }
    }
    if (keep.empty()) return;
    // A release queued meanwhile for the same file is the newer one.
    queue.unlocks->with([&](std::vector<PendingUnlock>& unlocks) {
        for (auto& u : keep) {
            const bool newer = std::any_of(unlocks.begin(), unlocks.end(), [&](const PendingUnlock& n) {
                return n.platform_host == u.platform_host && n.file_id == u.file_id;
            });
            if (!newer) unlocks.push_back(std::move(u));
        }
    });
}

}  // namespace

void run_retry_pass(agent::Application& app, const RetryQueue& queue, const api::ApiClient& probe_api,
                    RetryWorkerState& state, const base::Clock& clock, std::stop_token stop) {
    std::vector<PendingUpload> snapshot;
    queue.queue->with([&](const std::deque<PendingUpload>& q) {
        for (const auto& e : q)
            if (!e.permanent) snapshot.push_back(e);
    });
    // Given-up entries wait for the user alone: no probe on their account.
    const bool unlocks = unlocks_waiting(queue);
    if (snapshot.empty() && !unlocks) return;

    const bool online = probe_connectivity(probe_api);
    if (!snapshot.empty()) run_upload_pass(app, queue, snapshot, online, state, clock, stop);
    // After the pass's uploads, so that whoever takes the file once the lock
    // goes finds the user's last save on the server.
    if (online && unlocks && !stop.stop_requested()) release_pending_unlocks(queue);
}

void retry_worker_loop(agent::Application& app, RetryQueue queue, api::ApiClient api, std::stop_token stop,
                       const PassWait& wait, const base::Clock& clock) {
    RetryWorkerState state;
    while (wait(stop, kRetryPassPeriod)) run_retry_pass(app, queue, api, state, clock, stop);
}

}  // namespace kestro_vadu::retry_queue
