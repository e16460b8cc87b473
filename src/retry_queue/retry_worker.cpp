#include "retry_queue/retry_worker.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "base/log.h"
#include "base/uuid.h"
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

}  // namespace

void run_retry_pass(agent::Application& app, const RetryQueue& queue, const api::ApiClient& probe_api,
                    RetryWorkerState& state, const base::Clock& clock, std::stop_token stop) {
    std::vector<PendingUpload> snapshot;
    queue.queue->with([&](const std::deque<PendingUpload>& q) {
        for (const auto& e : q)
            if (!e.permanent) snapshot.push_back(e);
    });
    // Given-up entries wait for the user alone: no probe on their account.
    if (snapshot.empty()) return;

    const bool online = probe_connectivity(probe_api);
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

void retry_worker_loop(agent::Application& app, RetryQueue queue, api::ApiClient api, std::stop_token stop,
                       const PassWait& wait, const base::Clock& clock) {
    RetryWorkerState state;
    while (wait(stop, kRetryPassPeriod)) run_retry_pass(app, queue, api, state, clock, stop);
}

}  // namespace kestro_vadu::retry_queue
