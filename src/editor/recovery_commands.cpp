/*
 * Each command works on a copy of the recovery report, reaches the server through a client made
 * for the entry's platform, and publishes the whole copy, which replaces the shared report and
 * emits "recovery-report". A retry compares the hashes of the working copy, the server's file and
 * the last sync, then settles, uploads or marks a conflict. Settling a conflict uploads over the
 * server's file, creates a second file, or clears the cache folder. The registry record goes only
 * after the chosen step, so a failed transfer leaves record and entry for another try.
 */
#include "editor/recovery_commands.h"

#include <mutex>
#include <system_error>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/versions.h"
#include "base/log.h"
#include "base/uuid.h"
#include "cache/cache_folders.h"
#include "cache/data_dir.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "editor/conflict_resolution.h"
#include "editor/log_targets.h"
#include "editor/recovery.h"
#include "editor/start_session.h"
#include "i18n/i18n.h"
#include "secure_storage/platform_key.h"
#include "transfer/new_file.h"
#include "transfer/upload.h"

namespace kestro_vadu::editor {

namespace {

namespace fs = std::filesystem;

// A status that cannot be read counts as absent, so no upload starts from such a path; the error
// code keeps the query from throwing.
bool file_present(const fs::path& path) {
    std::error_code ec;
    const bool there = fs::exists(fs::status(path, ec));
    return there && !ec;
}

// Copied out of the guard, so that callers can spend time on the network without holding the
// report.
std::vector<agent::RecoveryEntry> report_copy(agent::Application& app) {
    return app.state().recovery_report->with([](const auto& report) { return report; });
}

// The JSON is built first, because the move into the state leaves `report` without usable content.
// The event goes out after the guard is released.
void publish(agent::Application& app, std::vector<agent::RecoveryEntry> report) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& e : report) files.push_back(agent::to_json_value(e));
    app.state().recovery_report->with([&](auto& r) { r = std::move(report); });
    app.emit("recovery-report", {{"files", std::move(files)}});
}

// The id to address on the server: the registry's, else the entry's own.
std::string server_id_of(std::string_view host, const agent::RecoveryEntry& e) {
    return cache::persisted_server_file_id(host, e.file_id).value_or(e.file_id);
}

// The baseline is stored before the record goes, so that the record's
// removal leaves it in the cache folder's marker.
void settle_sent(std::string_view host, std::string_view file_id, const std::optional<std::string>& baseline) {
    // With no baseline given, no hash is written and the record is removed all the same.
    if (baseline) cache::set_persisted_synced_hash(host, file_id, *baseline);
    cache::remove_persisted_session(host, file_id);
}

// One "failed" entry tried again; the entry's status and details change in
// place.
void retry_entry(agent::Application& app, agent::RecoveryEntry& e, const base::Clock& clock) {
    // A return that sets no status, here and below, leaves the entry "failed", so the next retry
    // picks it up again.
    if (!file_present(e.local_path)) {
        base::log::warn(kLibTarget, "[RECOVERY] Local file gone for {}, cannot retry", e.file_id);
        return;
    }
    const std::string host = secure_storage::platform_host_of(e.platform_url);
    const api::ApiClient client = fresh_client(app, e.platform_url);
    if (!use_stored_account(client, e.platform_url)) {
        base::log::warn(kLibTarget, "[RECOVERY] No stored credentials for {}, cannot retry", host);
        return;
    }
    auto local = api::files::fresh_md5(e.local_path);
    if (!local) return;
    const std::string id = server_id_of(host, e);
    auto info = api::files::resolve_moved_file(client, id, e.folder_id, e.file_name, clock);
    if (!info) {
        base::log::warn(kLibTarget, "[RECOVERY] Cannot verify remote state for {} on retry: {}", e.file_id,
                        info.error().text);
        return;
    }
    // The file was found under another id than the one asked for; storing it lets the next
    // `server_id_of` start from the new id.
    if (info->id != id) cache::set_persisted_server_file_id(host, e.file_id, info->id, clock);
    // Without a hash from the server neither comparison can be made, and the upload goes ahead.
    if (info->hash) {
        // The server has this content already, for instance when an upload arrived but its answer
        // was lost. With last sync H1 and both sides at H2, the entry is settled as sent with
        // baseline H2; the test below alone would call it a conflict, so this one must come first.
        if (!cache::hash_differs(*info->hash, *local)) {
            e.status = "sent";
            settle_sent(host, e.file_id, *local);
            return;
        }
        // The copy differs from the server here, and the last sync tells who changed. With last
        // sync H1 and copy H2, a server at H1 gets the upload, while a server at H3 makes a
        // conflict. An entry without a last hash cannot show a server change and is uploaded.
        if (e.last_synced_hash && cache::hash_differs(*info->hash, *e.last_synced_hash)) {
            base::log::warn(kLibTarget, "[RECOVERY] Conflict on retry for {}: server changed since last sync",
                            e.file_id);
            e.status = "conflict";
            // The details only inform the user: when they cannot be read, the entry is a conflict
            // all the same with the three fields empty. With 4 versions counted on the server,
            // `next_version` is 5.
            const auto versions = api::files::get_file_versions(client, info->id);
            e.modified_by = versions ? versions->modified_by : std::nullopt;
            e.modified_at = versions ? versions->modified_at : std::nullopt;
            e.next_version = versions ? std::optional<std::uint64_t>(versions->version_count + 1) : std::nullopt;
            return;
        }
    }
    const std::string task = base::new_uuid_v4();
    // Held to the end of the function, so that whoever takes the same path's lock waits for the
    // upload and its baseline. The pointer is declared before the guard and so outlives it.
    auto file_lock = api::files::local_file_lock(e.local_path);
    std::lock_guard held(*file_lock);
    auto uploaded =
        transfer::upload_with_block_mode(client, info->id, e.file_name, e.folder_id, e.local_path, task, {}, clock);
    if (!uploaded) {
        base::log::warn(kLibTarget, "[RECOVERY] Manual retry failed for {}: {}", e.file_id, uploaded.error().text);
        return;
    }
    base::log::info(kLibTarget, "[RECOVERY] Manual retry succeeded for {}", e.file_id);
    e.status = "sent";
    settle_sent(host, e.file_id, api::files::adopt_server_baseline(client, *uploaded, e.local_path, *local, clock));
}

// The cache folder that holds the entry's working copy: a session moved to a
// new id, or opened again after a keep-both, keeps its copy in the folder of
// an earlier id.
std::string cache_folder_id(std::string_view host, const agent::RecoveryEntry& e) {
    // The folder's name is used only when the folder lies directly under the host's folder in the
    // data directory. A copy in folder A there, for an entry with id B, gives A; a copy anywhere
    // else gives B, so the name of an unrelated folder is not passed to `clean_cache`.
    const fs::path folder = e.local_path.parent_path();
    if (!folder.empty() && folder.parent_path() == cache::resolve_data_dir() / fs::path(std::string(host)))
        return folder.filename().string();
    return e.file_id;
}

// What the report shows once the conflict is settled; the name differs from the entry's own after
// a keep-both.
struct Resolved {
    std::string status;
    std::string file_name;
};

// Makes no comparison with the server, since the user has already chosen the local copy. A failed
// upload returns before `settle_sent`, so the record and its baseline stay.
base::Result<Resolved> overwrite(const api::ApiClient& client, std::string_view host, const std::string& id,
                                 const agent::RecoveryEntry& e, const base::Clock& clock) {
    if (!file_present(e.local_path)) return base::Error(std::string(i18n::t("err.no_pending_upload")));
    auto file_lock = api::files::local_file_lock(e.local_path);
    std::lock_guard held(*file_lock);
    std::optional<std::string> local;
    // A copy that cannot be hashed does not stop the upload asked for; the record is then removed
    // without a new baseline.
    if (auto h = api::files::fresh_md5(e.local_path)) local = std::move(*h);
    auto uploaded = transfer::upload_with_block_mode(client, id, e.file_name, e.folder_id, e.local_path,
                                                     base::new_uuid_v4(), {}, clock);
    if (!uploaded) return std::move(uploaded).error();
    std::optional<std::string> baseline;
    if (local) baseline = api::files::adopt_server_baseline(client, *uploaded, e.local_path, *local, clock);
    settle_sent(host, e.file_id, baseline);
    return Resolved{"sent", e.file_name};
}

// Leaves the server's file as it is: `id` serves only to read its versions for the new name. No
// baseline is stored under the entry's id, because what was sent belongs to the created file.
base::Result<Resolved> keep_both(const api::ApiClient& client, std::string_view host, const std::string& id,
                                 const agent::RecoveryEntry& e, const base::Clock& clock) {
    if (!file_present(e.local_path)) return base::Error(std::string(i18n::t("err.no_pending_upload")));
    auto file_lock = api::files::local_file_lock(e.local_path);
    std::lock_guard held(*file_lock);
    const auto now = clock.now();
    const std::string name =
        conflict_copy_name(e.file_name, conflict_copy_label(api::files::get_file_versions(client, id), now));
    auto created = transfer::create_file(client, name, e.folder_id, e.local_path, base::new_uuid_v4());
    if (!created) return std::move(created).error();
    cache::remove_persisted_session(host, e.file_id);
    return Resolved{"sent", name};
}

}  // namespace

void retain_recovery_entries_not_in(std::vector<agent::RecoveryEntry>& report,
                                    const std::map<std::string, SessionPtr>& sessions) {
    // The key takes in the host, so a live session with the same file id on another platform does
    // not remove the entry.
    std::erase_if(report, [&](const agent::RecoveryEntry& e) {
        return sessions.contains(session_key(secure_storage::platform_host_of(e.platform_url), e.file_id));
    });
}

std::vector<agent::RecoveryEntry> get_recovery_report(agent::Application& app) {
    return report_copy(app);
}

// The report is published once, after the last entry, and also when nothing was retried, so that
// entries dropped for a live session disappear from the front end.
void retry_recovery(agent::Application& app, const std::optional<std::string>& file_id, const base::Clock& clock) {
    auto report = report_copy(app);
    app.state().sessions->with([&](const auto& sessions) { retain_recovery_entries_not_in(report, sessions); });
    for (auto& e : report) {
        // A "conflict" entry is passed over: it waits for the user's choice in
        // `resolve_recovery_conflict`.
        if (e.status != "failed" || (file_id && e.file_id != *file_id)) continue;
        retry_entry(app, e, clock);
    }
    publish(app, std::move(report));
}

base::Result<void> resolve_recovery_conflict(agent::Application& app, std::string_view file_id, std::string_view action,
                                             const base::Clock& clock) {
    // Only the exact word drops the local edits; anything else the front end
    // might send is refused before anything is touched.
    if (action != "overwrite" && action != "keep_both" && action != "keep_remote")
        return base::Error(i18n::tf("err.unknown_recovery_action", action));

    // The entry is copied out, so that `e` stays valid when the shared report is replaced further
    // down.
    std::optional<agent::RecoveryEntry> found =
        app.state().recovery_report->with([&](const auto& report) -> std::optional<agent::RecoveryEntry> {
            for (const auto& e : report)
                if (e.file_id == file_id) return e;
            return std::nullopt;
        });
    if (!found) return base::Error(std::string(i18n::t("err.session_not_found")));
    const agent::RecoveryEntry& e = *found;
    const std::string host = secure_storage::platform_host_of(e.platform_url);
    const api::ApiClient client = fresh_client(app, e.platform_url);

    // A session opened since then has taken over the file: whatever the action, nothing is sent or
    // deleted, the entry leaves the report and the call succeeds.
    const bool live = app.state().sessions->with(
        [&](const auto& sessions) { return sessions.contains(session_key(host, e.file_id)); });
    if (live) {
        auto report = report_copy(app);
        retain_other_recovery_entries(report, e.file_id, host);
        publish(app, std::move(report));
        return {};
    }
    // Checked before the action is looked at, so "keep_remote" also needs a stored account.
    if (!use_stored_account(client, e.platform_url)) return base::Error(std::string(i18n::t("err.not_paired")));
    const std::string id = server_id_of(host, e);

    std::optional<Resolved> resolved;
    if (action == "overwrite" || action == "keep_both") {
        auto r = action == "overwrite" ? overwrite(client, host, id, e, clock) : keep_both(client, host, id, e, clock);
        // Returning before `publish` keeps the entry a conflict, and the user can choose again.
        if (!r) return std::move(r).error();
        resolved = std::move(*r);
    } else {
        // The folder comes from the copy's path, as it may bear an earlier id, while the record
        // goes by the entry's id. `resolved` stays empty, which below means that the entry is
        // dropped instead of marked.
        cache::clean_cache(host, cache_folder_id(host, e));
        cache::remove_persisted_session(host, e.file_id);
    }

    // Read again, because the report may have changed during the transfer, and publishing an older
    // copy would undo that.
    auto report = report_copy(app);
    if (resolved) {
        for (auto& entry : report) {
            if (entry.file_id != e.file_id) continue;
            entry.status = resolved->status;
            entry.file_name = resolved->file_name;
            break;
        }
    } else {
        retain_other_recovery_entries(report, e.file_id, host);
    }
    publish(app, std::move(report));
    return {};
}

}  // namespace kestro_vadu::editor
