#include "editor/conflict_resolution.h"

#include <mutex>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "base/log.h"
#include "base/uuid.h"
#include "cache/registry.h"
#include "editor/end_session.h"
#include "editor/log_targets.h"
#include "editor/reopen.h"
#include "editor/start_session.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_queue.h"
#include "secure_storage/platform_key.h"
#include "transfer/download.h"
#include "transfer/new_file.h"
#include "transfer/upload.h"

namespace kestro_vadu::editor {

namespace {

// What overwrite and keep-remote need of the session, copied while the
// table is locked so that the transfer runs without it.
struct Target {
    std::string host, key, file_id, server_id, file_name, folder_id;
    std::filesystem::path local_path;
    api::ApiClient api;
    SharedFlag conflict_pending;
    SharedText server_file_id;
};

base::Result<Target> find_target(agent::Application& app, std::string_view file_id, std::string_view platform_url) {
    Target t;
    t.host = secure_storage::platform_host_of(platform_url);
    t.key = session_key(t.host, file_id);
    const bool found = app.state().sessions->with([&](auto& sessions) {
        auto it = sessions.find(t.key);
        if (it == sessions.end()) return false;
        const ActiveSession& s = *it->second;
        t.api = s.api;
        t.file_id = s.file_id;
        t.server_id = session_server_id(s);
        t.file_name = s.file_name;
        t.folder_id = s.folder_id;
        t.local_path = s.local_path;
        t.conflict_pending = s.conflict_pending;
        t.server_file_id = s.server_file_id;
        return true;
    });
    if (!found) return base::Error(std::string(i18n::t("err.session_not_found")));
    return t;
}

// Records the id the server reported in the session's own cell and in the
// registry. The session table is not taken: this runs under the file's lock,
// and a sign-out holds the table while the sessions it ends wait for that
// lock. A session that ended meanwhile only leaves a cell nobody reads.
void note_reported_id(const Target& t, std::string_view reported_id) {
    note_server_identity_change(t.host, t.file_id, t.server_file_id,
                                current_server_id(t.host, t.file_id, t.server_file_id), reported_id);
}

std::optional<std::string> try_md5(const std::filesystem::path& path) {
    auto h = api::files::fresh_md5(path);
    if (!h) return std::nullopt;
    return std::move(*h);
}

}  // namespace

std::string conflict_copy_label(const std::optional<api::files::VersionSummary>& versions,
                                std::chrono::system_clock::time_point now) {
    const std::string date = base::log::local_time_text(now, "%d-%m-%Y %Hh%M");
    if (versions) return i18n::tf("file.version_of", versions->version_count + 1, date);
    return i18n::tf("file.my_version_of", date);
}

std::string conflict_copy_name(std::string_view name, std::string_view label) {
    std::string_view component = name;
    if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos)
        component = name.substr(slash + 1);
    std::string_view stem = component;
    std::optional<std::string_view> extension;
    if (component.empty() || component == "." || component == "..") {
        stem = name;
    } else if (const auto dot = component.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = component.substr(0, dot);
        extension = component.substr(dot + 1);
    }
    std::string out = std::string(stem) + " \u2014 " + std::string(label);
    if (extension) out += "." + std::string(*extension);
    return out;
}

base::Result<void> resolve_conflict_overwrite(agent::Application& app, std::string_view file_id,
                                              std::string_view platform_url, const base::Clock& clock) {
    auto target = find_target(app, file_id, platform_url);
    if (!target) return std::move(target).error();
    const Target& t = *target;
    base::log::info(kLibTarget, "[SESSION] Conflict resolved: overwriting server for {}", t.file_id);

    auto file_lock = api::files::local_file_lock(t.local_path);
    std::lock_guard held(*file_lock);
    const auto local = try_md5(t.local_path);
    auto uploaded = transfer::upload_with_block_mode(t.api, t.server_id, t.file_name, t.folder_id, t.local_path,
                                                     base::new_uuid_v4(), {}, clock);
    if (!uploaded) return std::move(uploaded).error();
    note_reported_id(t, *uploaded);
    std::optional<std::string> baseline;
    if (local)
        baseline = api::files::adopt_server_baseline(t.api, *uploaded, t.local_path, *local, clock);
    else
        baseline = try_md5(t.local_path);
    if (baseline) cache::set_persisted_synced_hash(t.host, t.file_id, *baseline, clock);
    clear_editor_unread(t.host, t.file_id);
    t.conflict_pending->store(false);
    return {};
}

base::Result<void> resolve_conflict_keep_remote(agent::Application& app, std::string_view file_id,
                                                std::string_view platform_url, const base::Clock& clock) {
    auto target = find_target(app, file_id, platform_url);
    if (!target) return std::move(target).error();
    const Target& t = *target;
    base::log::info(kLibTarget, "[SESSION] Conflict resolved: keeping server version for {}", t.file_id);

    auto file_lock = api::files::local_file_lock(t.local_path);
    std::lock_guard held(*file_lock);
    auto found = api::files::resolve_moved_file(t.api, t.server_id, t.folder_id, t.file_name, clock);
    if (!found) return std::move(found).error();
    note_reported_id(t, found->id);
    std::optional<std::uint64_t> size;
    if (found->size != 0) size = found->size;
    std::optional<std::string_view> md5;
    if (found->hash) md5 = *found->hash;
    if (auto r = transfer::download_file(t.api, found->id, t.local_path, size, md5, {}, clock); !r)
        return std::move(r).error();
    if (auto baseline = try_md5(t.local_path)) cache::set_persisted_synced_hash(t.host, t.file_id, *baseline, clock);
    // The editor has not read the server's version yet; the watcher's look
    // at what the download wrote is no save of the editor's.
    std::optional<api::files::FileStamp> written;
    if (auto stamp = api::files::file_stamp(t.local_path)) written = *stamp;
    mark_editor_unread(t.host, t.file_id, written);
    t.conflict_pending->store(false);
    return {};
}

base::Result<agent::KeepBothResult> resolve_conflict_keep_both(agent::Application& app, std::string_view file_id,
                                                               std::string_view platform_url,
                                                               const SessionHooks& hooks) {
    const base::Clock& clock = hooks.clock_or_system();
    const std::string host = secure_storage::platform_host_of(platform_url);
    const std::string key = session_key(host, file_id);
    const retry_queue::RetryQueue& queue = *app.state().retry_queue;
    // The local edits leave through the copy, never through a retry of the
    // conflicting file. Its conflict flag stays registered for as long as
    // the session may come back: when the key has no session in the table,
    // another command may hold it out for a moment and put it back.
    retry_queue::drop_pending_upload(queue, host, file_id);
    // The key stays held until both files are live again: a start of the
    // file meanwhile is told a session is active, instead of opening it
    // under the server lock and the registry entry that the end of this
    // session gives up.
    auto [s, hold] = take_and_hold_live_session(app.state(), key);
    if (!s) return base::Error(std::string(i18n::t("err.session_not_found")));

    const api::ApiClient api = s->api;
    const std::string folder_id = s->folder_id;
    const std::filesystem::path local_path = s->local_path;
    const auto now = clock.now();
    const auto versions = api::files::get_file_versions(api, session_server_id(*s));
    const std::string new_name = conflict_copy_name(s->file_name, conflict_copy_label(versions, now));
    base::log::info(kLibTarget, "[SESSION] Conflict resolved: keeping both — uploading as \"{}\"", new_name);
    suspend_watcher(*s);

    const std::string task = base::new_uuid_v4();
    auto created = [&] {
        auto file_lock = api::files::local_file_lock(local_path);
        std::lock_guard held(*file_lock);
        return transfer::create_file(api, new_name, folder_id, local_path, task);
    }();
    if (!created) {
        if (auto r = restart_watcher(*s, app); r)
            start_close_detection(app, file_id, *s, hooks);
        else
            base::log::error(kLibTarget, "[SESSION] Failed to restore watcher after keep-both error for {}: {}",
                             file_id, r.error().text);
        // The key is still held: nothing can have opened the file meanwhile.
        (void)insert_live_session(app.state(), key, s);
        return std::move(created).error();
    }

    const std::string new_id = created->id;
    const std::string original_id = session_server_id(*s);
    const std::string cache_id = s->cache_file_id;
    const SharedFlag flag = s->conflict_pending;
    end_session(*s, false, true, clock);
    s.reset();
    retry_queue::unregister_conflict_flag(queue, host, file_id, flag);
    retry_queue::ensure_retry_worker(app, queue, api);
    // Its editor may still show the text that went into the copy: marked
    // before the session watches, so that no save of that text gets through
    // while it opens.
    mark_editor_unread(host, original_id);
    auto original = register_session(app, original_id, folder_id, platform_url, cache_id, api, hooks);
    if (!original) {
        clear_editor_unread(host, original_id);
        return std::move(original).error();
    }
    if (auto stamp = api::files::file_stamp(original->local_path)) mark_editor_unread(host, original_id, *stamp);
    auto copy = register_session(app, new_id, folder_id, platform_url, std::nullopt, api, hooks);
    if (!copy) {
        // The user may have opened the copy from the web meanwhile: its
        // session is then the copy's, and both files are open as asked.
        const SessionPtr live = live_session(app.state(), session_key(host, new_id));
        if (!live) return std::move(copy).error();
        copy = session_info_of(*live, load_folder_names(live->folder_id, live->api), platform_url);
    }
    return agent::KeepBothResult{std::move(*original), std::move(*copy)};
}

}  // namespace kestro_vadu::editor
