/*
 * Works through the registry entries that earlier runs left behind. A document still open in its
 * application is taken up again as a session, or only watched if the user had finished it. For the
 * others the local copy, the recorded baseline and the server's hash decide between doing nothing,
 * uploading and reporting a conflict. The server lock is released after that decision and the
 * entry settled last, so an interrupted run can be repeated. Results worth showing are gathered,
 * stored in the application state and sent as one event.
 */
#include "editor/recovery.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/transfer_support.h"
#include "api/files/versions.h"
#include "api/locks/locks.h"
#include "base/log.h"
#include "base/uuid.h"
#include "cache/cache_folders.h"
#include "cache/sync_state.h"
#include "editor/kept_copy_watch.h"
#include "editor/log_targets.h"
#include "editor/resume_session.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_steps.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"
#include "transfer/upload.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::editor {

namespace {

namespace fs = std::filesystem;

// What becomes of the record once it is handled.
enum class Settle {
    Remove,     // nothing left to do at a later start
    Keep,       // left as it was read
    WriteBack,  // written back with the id the server now uses
};

// What `decide` found out, carried to the steps after it. The default settles as `Remove`, so each
// early return that doesn't set another value gives the entry up. Without an `entry` the file
// isn't mentioned in the report.
struct Outcome {
    Settle settle = Settle::Remove;
    std::string current_id;
    std::optional<agent::RecoveryEntry> entry;
    // The hash the server holds of the copy, once the decision learnt it.
    std::optional<std::string> synced;
};

std::string short_hash(std::string_view hash) {
    return std::string(api::files::cut_utf8_bytes(hash, 8));
}

// The notifier may be empty; the outcome then still reaches the user through the report.
void toast(agent::Application& app, const RecoveryNotifier& notify, std::string title, std::string body) {
    if (notify) notify(app, std::move(title), std::move(body));
}

// Steps from the local copy to the upload; the lock release follows for
// every record.
Outcome decide(agent::Application& app, const cache::PersistedSession& record, const api::ApiClient& client,
               const RecoveryNotifier& notify, const base::Clock& clock) {
    Outcome out;
    // The server may have given the file a new id since the session began; the recorded one stays
    // the key on this machine.
    out.current_id = record.server_file_id.value_or(record.file_id);
    // Without all four there is nothing to compare or no way to upload, so the entry is dropped.
    // Its lock is still released by the caller.
    if (!record.local_path || !record.last_synced_hash || !record.file_name || !record.folder_id) return out;
    const fs::path path(*record.local_path);
    const std::string& baseline = *record.last_synced_hash;
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)) || ec) return out;

    auto local = api::files::fresh_md5(path);
    if (!local) {
        base::log::warn(kLibTarget, "[RECOVERY] Cannot compute MD5 for {}: {} — kept for the next start",
                        record.file_id, local.error().text);
        // A copy that can't be read now may be readable at the next start, so the entry stays with
        // its old baseline.
        out.settle = Settle::Keep;
        return out;
    }
    // Decided without asking the server: with no local edit there is nothing to send, even if the
    // server's file has changed since.
    if (!cache::hash_differs(*local, baseline)) {
        base::log::info(kLibTarget, "[RECOVERY] File {} unchanged locally since last sync, skipping re-upload",
                        record.file_id);
        cache::write_synced_marker(path, *local);
        out.synced = *local;
        return out;
    }

    auto info = api::files::resolve_moved_file(client, out.current_id, *record.folder_id, *record.file_name, clock);
    if (info) out.current_id = info->id;
    // With baseline A and local copy B, a server at B already has the upload, a server at C was
    // changed by someone else and is a conflict, and a server still at A can take the upload
    // below. The order of the tests matters, because B also differs from A and would look like a
    // conflict if that were tested first.
    if (info && info->hash) {
        if (!cache::hash_differs(*info->hash, *local)) {
            base::log::info(kLibTarget, "[RECOVERY] {} already on server (ack was lost before crash)", record.file_id);
            cache::write_synced_marker(path, *local);
            out.synced = *local;
            out.entry = recovery_entry_new(record, "sent");
            return out;
        }
        if (cache::hash_differs(*info->hash, baseline)) {
            base::log::warn(kLibTarget,
                            "[RECOVERY] Conflict for {}: both local and server changed during crash (local={}, "
                            "last_synced={})",
                            record.file_id, short_hash(*local), short_hash(baseline));
            toast(app, notify, std::string(i18n::t("notif.recovery_conflict.title")),
                  i18n::tf(record.finished_while_open ? "notif.finished_conflict.body" : "notif.recovery_conflict.body",
                           *record.file_name));
            out.entry = recovery_entry_new(record, "conflict");
            // The details are optional: if the versions can't be read, the conflict is still
            // reported without them. With 4 versions on the server, `next_version` is 5.
            if (auto versions = api::files::get_file_versions(client, out.current_id)) {
                out.entry->modified_by = versions->modified_by;
                out.entry->modified_at = versions->modified_at;
                out.entry->next_version = versions->version_count + 1;
            }
            // Nothing is uploaded, and the entry keeps its old baseline, so the conflict is found
            // again at the next start until one side changes.
            out.settle = Settle::WriteBack;
            return out;
        }
    }

    base::log::info(kLibTarget,
                    "[RECOVERY] File {} modified locally but not synced (local={}, last_synced={}). Re-uploading...",
                    record.file_id, short_hash(*local), short_hash(baseline));
    const std::string task = base::new_uuid_v4();
    auto file_lock = api::files::local_file_lock(path);
    // Held until the function returns, so it covers the upload and the new baseline and marker as
    // well. The guard is declared after `file_lock` and is therefore destroyed first, while the
    // mutex still exists.
    std::lock_guard held(*file_lock);
    auto uploaded = transfer::upload_with_block_mode(client, out.current_id, *record.file_name, *record.folder_id, path,
                                                     task, {}, clock);
    if (!uploaded) {
        base::log::warn(kLibTarget, "[RECOVERY] Failed to re-upload stale file {}: {}", record.file_id,
                        uploaded.error().text);
        toast(app, notify, std::string(i18n::t("notif.recovery_failed.title")),
              i18n::tf("notif.recovery_failed.body", *record.file_name));
        out.entry = recovery_entry_new(record, "failed");
        // The old baseline stays in the entry, so the next start sees the same difference and
        // tries again.
        out.settle = Settle::WriteBack;
        return out;
    }
    base::log::info(kLibTarget, "[RECOVERY] Successfully re-uploaded stale file {}", record.file_id);
    // The marker takes the hash returned here, not the local one computed before the upload, so
    // that it matches what is recorded as synced.
    out.synced = api::files::adopt_server_baseline(client, *uploaded, path, *local, clock);
    cache::write_synced_marker(path, *out.synced);
    out.entry = recovery_entry_new(record, "sent");
    return out;
}

void release_stale_lock(const cache::PersistedSession& record, const api::ApiClient& client) {
    // `open_session` writes this flag before it asks for the lock. After a crash between the two,
    // the release may concern a lock that was never taken.
    if (!record.locked) return;
    base::log::info(kLibTarget, "[RECOVERY] Unlocking stale file {} on {}", record.file_id, record.platform_url);
    auto unlocked =
        api::locks::unlock_file_under(client, record.server_file_id.value_or(record.file_id), record.file_id);
    // Only logged: a failed release doesn't change how the entry is settled.
    if (!unlocked)
        base::log::warn(kLibTarget, "[RECOVERY] Failed to unlock stale file {}: {}", record.file_id,
                        unlocked.error().text);
}

// The record of a session the user finished while its document stayed open,
// after its recovery: the entry stays, with what the server holds now and no
// lock, so that the watch of its copy can tell a later save.
cache::PersistedSession kept_after_finish(const cache::PersistedSession& record, const Outcome& outcome) {
    cache::PersistedSession kept = persisted_session_with_server_id(record, outcome.current_id);
    // If the upload failed or met a conflict, `synced` is empty and the old baseline stays, so the
    // copy still counts as changed.
    if (outcome.synced) kept.last_synced_hash = outcome.synced;
    kept.locked = false;
    return kept;
}

// The empty defaults don't come into play for the call below: `finished_open` requires a name and
// a folder, and `still_open` a path.
KeptCopy kept_copy_of(const cache::PersistedSession& record) {
    return {secure_storage::platform_host_of(record.platform_url),
            record.platform_url,
            record.file_id,
            record.file_name.value_or(""),
            record.folder_id.value_or(""),
            fs::path(record.local_path.value_or(""))};
}

// Whether an application still has the record's working copy open.
bool still_open(const cache::PersistedSession& record, const SessionHooks& hooks) {
    if (!record.local_path) return false;
    const fs::path path(*record.local_path);
    if (!retry_queue::local_copy_exists(path)) return false;
    const InUseProbeFn probe =
        hooks.probe ? hooks.probe : [](const fs::path& p) { return watcher::probe_file_in_use(p); };
    // `windows` keeps the list alive for the whole call, as `working_copy_held` gets only a
    // reference to what it points to.
    const auto windows = hooks.detector.windows ? hooks.detector.windows : platform::system_window_list();
    return working_copy_held(path, probe, *windows);
}

}  // namespace

// Keeps the recorded id, not the one the server may use now. The details of a conflict are left
// for `decide` to add.
agent::RecoveryEntry recovery_entry_new(const cache::PersistedSession& record, std::string_view status) {
    agent::RecoveryEntry e;
    e.file_id = record.file_id;
    e.file_name = record.file_name.value_or("");
    e.status = std::string(status);
    e.platform_url = record.platform_url;
    e.platform_host = secure_storage::platform_host_of(record.platform_url);
    e.folder_id = record.folder_id.value_or("");
    e.local_path = fs::path(record.local_path.value_or(""));
    e.last_synced_hash = record.last_synced_hash;
    e.saved_after_finish = record.finished_while_open;
    return e;
}

cache::PersistedSession persisted_session_with_server_id(const cache::PersistedSession& record, std::string_view id) {
    cache::PersistedSession out = record;
    // The same id is stored as none. With file id "12", "15" is stored, while "12" clears the
    // field, and `server_file_id.value_or(file_id)` gives the right id in both cases.
    if (id == record.file_id)
        out.server_file_id.reset();
    else
        out.server_file_id = std::string(id);
    return out;
}

// Made anew for each entry, as entries can belong to different platforms and accounts and the
// tokens are set on the client.
api::ApiClient fresh_client(agent::Application& app, std::string_view platform_url) {
    api::ClientOptions options;
    options.oauth_client_id = app.config().oauth_client_id;
    // A quit during a recovery transfer ends it, as it ends every other.
    options.stop = app.runtime().stop_token();
    return api::ApiClient(secure_storage::normalize_platform_url(platform_url), options);
}

bool use_stored_account(const api::ApiClient& client, std::string_view platform_url) {
    auto account = secure_storage::load_credentials_for(platform_url);
    // Two tests: the first catches a failed read of the store, the second a read that found no
    // account.
    if (!account || !*account) return false;
    client.set_tokens((*account)->access_token, (*account)->refresh_token);
    return true;
}

void recover_stale_sessions(agent::Application& app, const std::vector<cache::PersistedSession>& records,
                            const RecoveryNotifier& notify, const base::Clock& clock, const SessionHooks& hooks) {
    std::vector<agent::RecoveryEntry> entries;
    for (const auto& record : records) {
        // Records not reached stay in the registry for the next start.
        if (app.runtime().stop_token().stop_requested()) break;
        // A document still open in its application goes on being edited:
        // ending its session would leave its later saves nowhere. Unless the
        // user finished it: then it is not edited again behind their back,
        // and only its copy is watched, as the finish left it.
        const bool open = still_open(record, hooks);
        const bool finished_open = open && record.finished_while_open && record.file_name && record.folder_id;
        // A session taken up again keeps its entry and its lock. If resuming doesn't succeed, the
        // entry goes through the ordinary recovery below.
        if (open && !finished_open && resume_session(app, record, hooks)) continue;
        const api::ApiClient client = fresh_client(app, record.platform_url);
        // Goes on without an account, because the checks of the local copy need no server and may
        // already settle the entry.
        if (!use_stored_account(client, record.platform_url))
            base::log::warn(kLibTarget, "[RECOVERY] No stored credentials for {} — recovery for {} will likely fail",
                            secure_storage::platform_host_of(record.platform_url), record.file_id);
        Outcome outcome = decide(app, record, client, notify, clock);
        // Added before the test for a live session, so an upload made here is reported even when
        // the rest is left to that session.
        if (outcome.entry) entries.push_back(std::move(*outcome.entry));
        // The lock and the record of a file opened again meanwhile are that
        // session's.
        if (key_in_use(app.state(),
                       session_key(secure_storage::platform_host_of(record.platform_url), record.file_id))) {
            base::log::info(kLibTarget, "[RECOVERY] {} has a live session — its server lock stays", record.file_id);
            continue;
        }
        // Released after `decide`, so that a lock still held covers the upload too.
        release_stale_lock(record, client);
        if (finished_open) {
            // The entry is updated before the watch begins, so that it already holds the new
            // baseline and no lock when a later save is seen.
            cache::settle_stale_session(record, kept_after_finish(record, outcome), clock);
            base::log::info(kLibTarget,
                            "[RECOVERY] {} was finished while still open in its application — watching its copy, "
                            "not taking the session up again",
                            record.file_id);
            watch_kept_copy(app, kept_copy_of(record), hooks);
            continue;
        }
        // Settled last, so that a run that ends before this point leaves the
        // record to be recovered again.
        switch (outcome.settle) {
            case Settle::Remove:
                cache::settle_stale_session(record, std::nullopt, clock);
                break;
            case Settle::WriteBack:
                cache::settle_stale_session(record, persisted_session_with_server_id(record, outcome.current_id),
                                            clock);
                break;
            // The registry isn't touched, so the next start reads the same entry.
            case Settle::Keep:
                break;
        }
    }
    // With nothing to tell, no event is sent and the stored report stays as it was.
    if (entries.empty()) return;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& e : entries) files.push_back(agent::to_json_value(e));
    // Stored before the event goes out, so that a listener which then asks for the report finds it
    // complete.
    app.state().recovery_report->with([&](auto& report) { report = entries; });
    app.emit("recovery-report", {{"files", std::move(files)}});
}

}  // namespace kestro_vadu::editor
