/*
 * Provides the steps a retry is put together from: checking the server before an upload, recording
 * the baseline after one, settling one that failed because the working copy moved, and reporting
 * the result as events. The baseline, the hash last known to be the same on both sides, ties them
 * together: the check reads it, and each step that finds the content on the server renews it. None
 * of these steps adds or removes queue entries; they return an outcome and the caller decides what
 * happens to the entry.
 */
#include "retry_queue/retry_steps.h"

#include <filesystem>
#include <system_error>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "retry_queue/conflict_event.h"
#include "toasts/toasts.h"

namespace kestro_vadu::retry_queue {

namespace {

// Gives both sides one form, so the plain comparison of baseline and remote is not upset by letter
// case or stray blanks.
std::string normalized_hash(std::string_view h) {
    return base::ascii_lower(base::trim(h));
}

// Hashes are hexadecimal, but a server's may be anything: cut on a code
// point, not inside one.
std::string short_hash(const std::string& h) {
    return std::string(base::utf8_prefix(h, 8));
}

nlohmann::json file_payload(const PendingUpload& entry) {
    return {{"fileId", entry.file_id}, {"platformHost", entry.platform_host}};
}

}  // namespace

// Compares three hashes. With baseline aa, a remote aa means Proceed; a remote bb with local bb
// means the upload arrived earlier; a remote bb with local cc is a conflict. A changed remote is
// also a conflict when the local hash is unknown.
RemoteCheck check_remote_state(agent::Application& app, const RetryQueue& queue, const PendingUpload& entry,
                               const api::ApiClient& api, const std::optional<std::string>& local_hash,
                               const base::Clock& clock) {
    using Outcome = RemoteCheck::Outcome;
    // Without a baseline there is nothing a server change could be told
    // apart from, so no request is made.
    const auto baseline = cache::persisted_synced_hash(entry.platform_host, entry.file_id, clock);
    if (!baseline) return {Outcome::Proceed, {}};

    const std::string id = pending_upload_server_id(entry);
    auto info = api::files::resolve_moved_file(api, id, entry.folder_id, entry.file_name, clock);
    if (!info) {
        // A failed lookup alone does not prove the file is gone, so this is asked separately.
        // Otherwise the outcome is Unverified, and a passing error does not cost the user a
        // pending save.
        if (api::files::file_is_gone(api, id)) {
            base::log::warn(kRetryLogTarget, "[RETRY] {} no longer exists on the server — dropping pending upload",
                            entry.file_id);
            return {Outcome::Gone, {}};
        }
        base::log::warn(kRetryLogTarget, "[RETRY] Cannot verify remote state for {}: {}, deferring upload",
                        entry.file_id, info.error().text);
        return {Outcome::Unverified, info.error().text};
    }
    // Must come before the returns below: the caller reads the server id again after Proceed and
    // would otherwise upload to the old one.
    note_pending_upload_new_id(entry, info->id);
    // A server that reports no hash gives nothing to compare, so the upload goes ahead.
    if (!info->hash) return {Outcome::Proceed, {}};

    const std::string remote = normalized_hash(*info->hash);
    const std::string base_hash = normalized_hash(*baseline);
    if (remote == base_hash) return {Outcome::Proceed, {}};

    if (local_hash && !cache::hash_differs(*local_hash, remote)) {
        base::log::info(kRetryLogTarget, "[RETRY] {} already on server (ack was lost) — marking synced", entry.file_id);
        // With the baseline renewed, a later upload_already_sent finds the match without asking
        // the server.
        cache::set_persisted_synced_hash(entry.platform_host, entry.file_id, *local_hash, clock);
        return {Outcome::AlreadyOnServer, {}};
    }

    base::log::warn(kRetryLogTarget,
                    "[RETRY] Conflict detected for {}: server changed since last sync (baseline={}, remote={})",
                    entry.file_id, short_hash(base_hash), short_hash(remote));
    // The lock covers only the lookup and the store and is released before the version request
    // below. Without a registered flag the event alone carries the conflict.
    queue.conflict_flags->with([&](std::map<std::string, ConflictFlag>& flags) {
        // A live session keeps its editor open while the conflict waits
        // for the user's decision.
        if (auto it = flags.find(pending_upload_key(entry.platform_host, entry.file_id)); it != flags.end())
            it->second->store(true);
    });
    const auto versions = api::files::get_file_versions(api, info->id);
    app.emit("file-conflict", conflict_payload(entry.file_id, entry.platform_host, entry.file_name, versions, *info));
    return {Outcome::Conflict, {}};
}

// Call it only after a successful upload. The baseline is filed under the entry's own file id,
// while `server_id` names the copy the server is asked about. If no hash can be had, the old
// baseline stays.
void store_uploaded_baseline(const PendingUpload& entry, const api::ApiClient& api, const std::string& server_id,
                             const std::optional<std::string>& local_hash, const base::Clock& clock) {
    std::optional<std::string> baseline;
    if (local_hash)
        baseline = api::files::adopt_server_baseline(api, server_id, entry.local_path, *local_hash, clock);
    else
        baseline = local_hash_of(entry);
    if (baseline) cache::set_persisted_synced_hash(entry.platform_host, entry.file_id, *baseline, clock);
}

// Decides what a failed upload means when the working copy may have changed under it. No leaves
// the failure standing, Sent means the server holds exactly the content of `local_hash`, and
// Missing means there is no copy and no proof that it arrived.
MovedAside settle_moved_aside(agent::Application& app, const api::ApiClient& api, std::string_view platform_host,
                              std::string_view file_id, std::string_view server_id, const std::filesystem::path& path,
                              const std::optional<std::string>& local_hash, const base::Clock& clock) {
    const bool present = local_copy_exists(path);
    if (present) {
        // Read now: the answer may call the file synced, and a write through
        // a shared mapping since the last read shows in no stamp.
        const auto now = api::files::fresh_md5(path);
        // An unchanged copy, or one that cannot be compared, shows no sign of having been moved
        // aside, so the failure stands.
        if (!local_hash || !now || !cache::hash_differs(*now, *local_hash)) return MovedAside::No;
    }
    // Without this baseline the next save would take the server's copy for
    // somebody else's.
    if (local_hash) {
        // A failed request or a record without a hash proves nothing and falls through to the last
        // return.
        if (auto info = api::files::get_file_info(api, server_id, clock);
            info && info->hash && !cache::hash_differs(*info->hash, *local_hash)) {
            cache::set_persisted_synced_hash(platform_host, file_id, *local_hash, clock);
            emit_file_synced(app, platform_host, file_id);
            return MovedAside::Sent;
        }
    }
    // A copy replaced by content the server lacks is a save still to send.
    return present ? MovedAside::No : MovedAside::Missing;
}

// True tells the caller that nothing is left to send and the entry can be dropped; false that the
// upload still counts as failed.
bool settle_entry_moved_aside(agent::Application& app, const PendingUpload& entry, const api::ApiClient& api,
                              std::string_view server_id, const std::optional<std::string>& local_hash,
                              const base::Clock& clock) {
    switch (settle_moved_aside(app, api, entry.platform_host, entry.file_id, server_id, entry.local_path, local_hash,
                               clock)) {
        case MovedAside::Sent:
            base::log::info(kRetryLogTarget, "[RETRY] {} reached the server while the editor moved it aside",
                            entry.file_id);
            return true;
        case MovedAside::Missing:
            // An editor saving by rename writes the new file a moment later:
            // that file is what is left to send. No session may be left to
            // notice it.
            if (wait_for_local_copy(entry.local_path, clock)) return false;
            base::log::info(kRetryLogTarget,
                            "[RETRY] {} was moved aside while it was sent and did not come back, dropping from queue",
                            entry.file_id);
            return true;
        case MovedAside::No:
            break;
    }
    return false;
}

// An unreadable file gives no value rather than an error, and the callers treat that as an unknown
// hash.
std::optional<std::string> local_hash_of(const PendingUpload& entry) {
    auto h = api::files::fresh_md5(entry.local_path);
    if (!h) return std::nullopt;
    return std::move(*h);
}

// An error while asking counts as absent, so a folder that cannot be reached looks like a missing
// file. Callers therefore wait before they give a copy up.
bool local_copy_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

// Only an unbroken absence counts. A copy missing at second 0, back at 2 and missing again at 3 is
// timed from 3. The caller has to keep one object across its polls, or the count starts anew each
// time.
bool CopyAbsence::gone_for_good(bool present, std::chrono::steady_clock::time_point now) {
    if (present) {
        missing_since_.reset();
        return false;
    }
    if (!missing_since_) missing_since_ = now;
    return now - *missing_since_ >= kAbsentFor;
}

// Returns at once when the copy is there and otherwise blocks until it returns or has been absent
// for kAbsentFor. A manual retry holds the file's lock meanwhile, so a save of the same file waits
// too.
bool wait_for_local_copy(const std::filesystem::path& path, const base::Clock& clock) {
    constexpr std::chrono::milliseconds kPoll{250};
    CopyAbsence absence;
    while (!local_copy_exists(path)) {
        if (absence.gone_for_good(false, clock.steady_now())) return false;
        clock.sleep_for(kPoll);
    }
    return true;
}

std::optional<std::uint16_t> failure_status(const base::Error& error) {
    // The status carried by the error wins; the text is searched only when there is none.
    if (error.status) return error.status;
    return api::files::status_from_error(error.text);
}

// A 404 is final, a 503 is not. 408 and 429 are client errors by number, but the same request may
// succeed later. No status at all is not final either.
bool is_permanent_failure(std::optional<std::uint16_t> status) {
    return status && *status >= 400 && *status <= 499 && *status != 408 && *status != 429;
}

void emit_file_synced(agent::Application& app, std::string_view platform_host, std::string_view file_id) {
    app.emit("file-synced", {{"fileId", file_id}, {"platformHost", platform_host}});
    // Takes back an earlier failure notice, which would contradict the event just sent.
    toasts::withdraw_sync_failed(app, platform_host, file_id);
}

void emit_file_synced(agent::Application& app, const PendingUpload& entry) {
    emit_file_synced(app, entry.platform_host, entry.file_id);
}

// The flags are passed on as given. After a failed upload a manual retry sends final without
// offline if the server still answers, and offline without final if it does not.
void emit_file_sync_failed(agent::Application& app, const PendingUpload& entry, std::string_view error, bool final,
                           bool offline) {
    auto p = file_payload(entry);
    p["error"] = error;
    p["final"] = final;
    p["offline"] = offline;
    app.emit("file-sync-failed", p);
}

void emit_uploads_state(agent::Application& app, std::string_view event, const std::vector<PendingUpload>& uploads) {
    // Explicit arrays, so an empty list goes out as [] and not as null. Both arrays keep the order
    // of `uploads`, so equal positions mean the same file.
    auto ids = nlohmann::json::array();
    auto files = nlohmann::json::array();
    for (const auto& u : uploads) {
        ids.push_back(u.file_id);
        files.push_back(file_payload(u));
    }
    app.emit(event, {{"fileIds", std::move(ids)}, {"files", std::move(files)}});
}

}  // namespace kestro_vadu::retry_queue
