#include "retry_queue/manual_retry.h"

#include <mutex>
#include <optional>
#include <string>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "base/log.h"
#include "base/uuid.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_steps.h"
#include "transfer/upload.h"

namespace kestro_vadu::retry_queue {

namespace {

base::Error nothing_to_retry() {
    return base::Error(std::string(i18n::t("err.no_pending_upload")));
}

std::optional<PendingUpload> find_entry(const RetryQueue& queue, const std::string& key) {
    return queue.queue->with([&](const std::deque<PendingUpload>& q) -> std::optional<PendingUpload> {
        for (const auto& e : q)
            if (pending_upload_key(e.platform_host, e.file_id) == key) return e;
        return std::nullopt;
    });
}

}  // namespace

base::Result<void> retry_pending_upload(const RetryQueue& queue, const api::ApiClient& api, agent::Application& app,
                                        std::string_view platform_host, std::string_view file_id,
                                        const base::Clock& clock) {
    using Outcome = RemoteCheck::Outcome;
    // While the worker has the entry out for its pass the lookup finds
    // nothing; the worker puts it back if it keeps it.
    const auto found = find_entry(queue, pending_upload_key(platform_host, file_id));
    if (!found) return nothing_to_retry();
    const PendingUpload& entry = *found;

    // Waits for the worker or a save that is sending the file right now,
    // then works on the state it left.
    auto file_lock = api::files::local_file_lock(entry.local_path);
    std::lock_guard held(*file_lock);

    if (!wait_for_local_copy(entry.local_path, clock)) {
        drop_pending_upload(queue, platform_host, file_id);
        return nothing_to_retry();
    }
    const auto local_hash = local_hash_of(entry);
    if (upload_already_sent(entry, local_hash)) {
        base::log::info(kRetryLogTarget, "[RETRY] {} was already sent — nothing left to retry", entry.file_id);
        drop_pending_upload(queue, platform_host, file_id);
        emit_file_synced(app, entry);
        return {};
    }
    if (!probe_connectivity(api)) {
        // The worker takes it up again, with a fresh count, once the server
        // answers.
        rearm_pending_upload(queue, platform_host, file_id);
        emit_uploads_state(app, "uploads-offline", {entry});
        return {};
    }

    const RemoteCheck check = check_remote_state(app, queue, entry, api, local_hash, clock);
    switch (check.outcome) {
        case Outcome::AlreadyOnServer:
            drop_pending_upload(queue, platform_host, file_id);
            emit_file_synced(app, entry);
            return {};
        case Outcome::Gone:
            drop_pending_upload(queue, platform_host, file_id);
            emit_file_sync_failed(app, entry, i18n::t("err.file_gone"), true, false);
            return {};
        case Outcome::Unverified:
            // The user asked and waits for an answer: unlike the worker, say so.
            emit_file_sync_failed(app, entry, check.error, true, false);
            return {};
        case Outcome::Conflict:
            return {};
        case Outcome::Proceed:
            break;
    }

    const std::string task = base::new_uuid_v4();
    base::log::info(kRetryLogTarget, "[RETRY] Manual retry for {}", entry.file_id);
    const std::string id = pending_upload_server_id(entry);
    auto uploaded =
        transfer::upload_with_block_mode(api, id, entry.file_name, entry.folder_id, entry.local_path, task, {}, clock);
    if (uploaded) {
        base::log::info(kRetryLogTarget, "[RETRY] Manual retry succeeded for {}", entry.file_id);
        note_pending_upload_new_id(entry, *uploaded);
        store_uploaded_baseline(entry, api, *uploaded, local_hash, clock);
        drop_pending_upload(queue, platform_host, file_id);
        emit_file_synced(app, entry);
        return {};
    }
    if (settle_entry_moved_aside(app, entry, api, id, local_hash, clock)) {
        drop_pending_upload(queue, platform_host, file_id);
        return {};
    }
    const std::string& error = uploaded.error().text;
    base::log::warn(kRetryLogTarget, "[RETRY] Manual retry failed for {}: {}", entry.file_id, error);
    const bool answered = probe_connectivity(api);
    if (!answered) rearm_pending_upload(queue, platform_host, file_id);
    // A server that answered keeps the entry as it was: a given-up entry
    // stays given up.
    emit_file_sync_failed(app, entry, error, answered, !answered);
    return {};
}

}  // namespace kestro_vadu::retry_queue
