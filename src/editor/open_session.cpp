/*
 * Opens a server file for editing: it reads the file's metadata, decides whether the cached copy
 * can be used, downloads if not, starts an application and waits to see whether that holds the
 * file. After the wait it writes the registry entry, takes the server lock if the application
 * holds the file, and starts the save watcher. Failures after the entry is written have to undo
 * it, and a lock already taken has to be released as well. The hooks can supply the clock and the
 * probe, so the waiting need not depend on real time or real applications.
 */
#include "editor/open_session.h"

#include <fmt/format.h>

#include "agent/application.h"
#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/locks/locks.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/cache_folders.h"
#include "cache/registry.h"
#include "editor/cache_decision.h"
#include "editor/end_session.h"
#include "editor/launcher.h"
#include "editor/log_targets.h"
#include "editor/save_handler.h"
#include "i18n/i18n.h"
#include "secure_storage/platform_key.h"
#include "transfer/download.h"

namespace kestro_vadu::editor {

namespace {

using namespace std::chrono_literals;

// Measured on the steady clock, so a change of the system time can't distort a wait; the clock is
// passed in so that it is the same one that does the sleeping.
double seconds_since(std::chrono::steady_clock::time_point start, const base::Clock& clock) {
    return std::chrono::duration<double>(clock.steady_now() - start).count();
}

// The server lock, taken once the application holds the file; errors are
// the texts the user sees.
base::Result<void> take_server_lock(const api::ApiClient& api, std::string_view file_id) {
    // The answer here is the error itself: an empty one means the lock was taken, the reverse of
    // the `Result` tests elsewhere in these functions.
    const auto failed = api::locks::lock_file(api, file_id);
    if (!failed) {
        base::log::info(kSessionTarget, "[SESSION] File locked on server");
        return {};
    }
    switch (failed->kind) {
        case api::locks::LockError::Kind::AlreadyLocked:
            return base::Error(i18n::tf("err.file_locked", failed->text), failed->status);
        case api::locks::LockError::Kind::Denied:
            return base::Error(std::string(i18n::t("err.lock_denied")), failed->status);
        // Leaves the switch for the general text below; the two kinds above have a text of their
        // own. All three pass the server's status on.
        case api::locks::LockError::Kind::Failed:
            break;
    }
    return base::Error(i18n::tf("err.lock_failed", failed->text), failed->status);
}

}  // namespace

bool wait_for_app_lock(const std::filesystem::path& path, std::chrono::milliseconds deadline, const InUseProbeFn& probe,
                       const base::Clock& clock) {
    const std::string log_name = base::utf8_sanitize(path.filename().string());
    const auto start = clock.steady_now();
    while (true) {
        watcher::InUseProbe p = probe(path);
        // Only this reason is doubted, because a program that merely scans the file can cause it
        // for a moment. Any other reason counts at the first probe.
        if (p.in_use && p.reason == "write-share") {
            clock.sleep_for(400ms);
            watcher::InUseProbe again = probe(path);
            if (!again.in_use) {
                base::log::debug(kSessionTarget,
                                 "[SESSION] write-share block on {} did not persist — ignoring (transient scanner?)",
                                 log_name);
            }
            // The second answer replaces the first whatever its reason, so a file now held in
            // another way counts as held. If it is free again, the loop goes on to the deadline
            // test and keeps probing.
            p = std::move(again);
        }
        const double elapsed = seconds_since(start, clock);
        if (p.in_use) {
            std::string held_by;
            if (!p.holders.empty()) {
                std::string names;
                for (const auto& h : p.holders) names += (names.empty() ? "" : ", ") + strip_control_chars(h);
                held_by = fmt::format(" (held by {})", names);
            }
            base::log::info(kSessionTarget,
                            "[SESSION] Native app lock check for {}: locked=true after {:.1f}s via {}{}", log_name,
                            elapsed, p.reason, held_by);
            return true;
        }
        // Tested after the probe, so even a zero deadline gets one probe, and a file taken during
        // the last sleep is still noticed. With 5 s and probes that take no time, the probes fall
        // at 0, 250, ... 5000 ms, 21 in all. A write-share recheck or a slow probe can push the
        // end past the deadline.
        if (clock.steady_now() - start >= deadline) {
            base::log::info(kSessionTarget,
                            "[SESSION] Native app lock check for {}: locked=false after {:.1f}s (timeout {}s) — no "
                            "server lock",
                            log_name, elapsed, std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
            return false;
        }
        clock.sleep_for(250ms);
    }
}

base::Result<OpenedSession> open_session(agent::Application& app, std::string_view file_id,
                                         std::string_view requested_folder_id, std::optional<std::string> cache_id,
                                         const api::ApiClient& api, const SessionHooks& hooks) {
    const base::Clock& clock = hooks.clock_or_system();
    const std::string host = secure_storage::platform_host_of(api.base_url());

    base::log::debug(kSessionTarget, "[SESSION] Getting file info for {}", file_id);
    auto info_r = api::files::get_file_info(api, file_id, clock);
    if (!info_r) {
        // A failed metadata request doesn't tell a deleted file from a server that can't be
        // reached, so this asks separately. Only a confirmed absence becomes the stale-link text
        // with 404; otherwise the first error is passed on.
        if (api::files::file_is_gone(api, file_id)) {
            base::log::info(kSessionTarget, "[SESSION] {} does not exist on the server: {}", file_id,
                            info_r.error().text);
            return base::Error(std::string(i18n::t("err.stale_link")), 404);
        }
        return std::move(info_r).error();
    }
    const api::files::FileInfo info = std::move(*info_r);
    // Refused before anything is written to the cache or the registry, so there is nothing to
    // undo.
    if (!info.can_write) return base::Error(std::string(i18n::t("err.no_write_permission")));

    auto s = std::make_shared<ActiveSession>();
    s->file_id = std::string(file_id);
    s->file_name = info.name;
    // Names the place in the cache and can differ from the server's id; requests to the server go
    // on using `file_id`.
    s->cache_file_id = cache_id ? *cache_id : std::string(file_id);
    s->platform_host = host;
    s->api = api;
    s->retry_queue = *app.state().retry_queue;

    auto local = cache::cache_file_path(host, s->cache_file_id, info.name);
    if (!local) return base::Error(i18n::tf("err.download_failed", local.error().text));
    s->local_path = *local;
    base::log::debug(kSessionTarget, "[SESSION] Downloading {} to {}", info.name, s->local_path.string());

    // With `ec` given, `exists` answers false on an error instead of throwing. The result of the
    // adoption can be dropped, because the next `exists` test looks at what is really there.
    std::error_code ec;
    if (!std::filesystem::exists(s->local_path, ec) && info.hash)
        (void)cache::adopt_cached_copy(host, s->cache_file_id, info.name, info.size, *info.hash, clock);

    // Only `Current` and `KeepUnsent` below turn the download off.
    bool download = true;
    std::optional<std::string> kept_baseline;
    if (std::filesystem::exists(s->local_path, ec)) {
        if (auto local_hash = api::files::fresh_md5(s->local_path)) {
            const auto baseline = cache::persisted_synced_hash(host, file_id, clock);
            const auto marker = cache::read_synced_marker(s->local_path);
            // The return type is spelled out because the two returns have different types. The
            // views point into `info`, `baseline` and `marker`, which outlive the call that uses
            // them.
            const auto as_view = [](const std::optional<std::string>& o) -> std::optional<std::string_view> {
                if (!o) return std::nullopt;
                return std::string_view(*o);
            };
            const CacheDecision d =
                classify_cached_copy(*local_hash, as_view(info.hash), as_view(baseline), as_view(marker));
            base::log::debug(kSessionTarget,
                             "[SESSION] Cached copy of {}: {} (local={}, remote={}, baseline={}, marker={})", info.name,
                             cache_decision_name(d), *local_hash, debug_form(info.hash), debug_form(baseline),
                             debug_form(marker));
            switch (d) {
                case CacheDecision::Current:
                    base::log::debug(kSessionTarget, "[SESSION] {} already cached, skipping download", info.name);
                    download = false;
                    break;
                case CacheDecision::Refresh:
                    break;
                case CacheDecision::RefreshKeepingCopy: {
                    // The download writes to this same path, so the copy has to be set aside
                    // first. If that fails the opening ends here, and the only copy of those edits
                    // stays where it is.
                    auto backup = cache::backup_copy(host, file_id, s->local_path, clock);
                    if (!backup)
                        return base::Error(i18n::tf(
                            "err.download_failed",
                            fmt::format("could not set the local copy aside first ({})", backup.error().text)));
                    base::log::info(kSessionTarget,
                                    "[SESSION] Cached copy of {} differs from the server with no record of its last "
                                    "sync — kept as {} before downloading",
                                    info.name, backup->string());
                    break;
                }
                case CacheDecision::KeepUnsent:
                    base::log::info(kSessionTarget,
                                    "[SESSION] {} holds edits from an earlier session the server never got — keeping "
                                    "them and sending them",
                                    info.name);
                    // Kept for the registry entry instead of the server's present hash. After a
                    // crash `recover_stale_sessions` compares the copy with this hash: a copy L
                    // against baseline B differs and is sent, and a server hash other than B or L
                    // shows up as a conflict.
                    kept_baseline = baseline;
                    s->kept_unsent_edits = true;
                    download = false;
                    break;
            }
        }
    }
    if (download) {
        // The id and the host are captured by value, so the callback doesn't depend on the
        // caller's `file_id` view; `app` has to outlive the transfer.
        auto progress = [&app, id = std::string(file_id), host](std::uint64_t done, std::uint64_t total) {
            app.emit("file-download-progress",
                     {{"fileId", id}, {"platformHost", host}, {"total", total}, {"transferred", done}});
        };
        // A size of 0 is passed on as unknown, not as an expected length of zero.
        std::optional<std::uint64_t> size;
        if (info.size != 0) size = info.size;
        std::optional<std::string_view> md5;
        if (info.hash) md5 = *info.hash;
        if (auto r = transfer::download_file(api, file_id, s->local_path, size, md5, progress, clock); !r)
            return base::Error(i18n::tf("err.download_failed", r.error().text));
    }

    s->folder_id = normalize_folder_id(requested_folder_id, info.parent_id);
    if (s->folder_id != requested_folder_id)
        base::log::debug(kSessionTarget, "[SESSION] Folder ID '{}' invalid, using parent_id '{}'", requested_folder_id,
                         info.parent_id);

    base::log::info(kSessionTarget, "[SESSION] Opening {} in native app", info.name);
    s->launched_at = std::chrono::system_clock::now();
    // The picker also serves a type whose registered program no longer exists. It returns neither
    // a name nor a process id, so from here on the file lock is the only sign of the application.
    auto opened = default_handler_for(s->local_path) ? open_with_default_app(s->local_path)
                                                     : open_with_picker(app, s->local_path);
    if (!opened) return std::move(opened).error();
    s->app_name = opened->app_name;
    s->editor_pid = opened->editor_pid;

    const InUseProbeFn probe =
        hooks.probe ? hooks.probe : [](const std::filesystem::path& p) { return watcher::probe_file_in_use(p); };
    // Blocks for the whole deadline, 5 or 25 s by file type, when the application never holds the
    // file. The answer decides about the server lock but doesn't fail the opening.
    const bool app_locked = wait_for_app_lock(s->local_path, os_lock_deadline(s->local_path), probe, clock);

    // The entry is written before the lock is asked for and before the
    // watcher can see a save: an agent that dies once the server took the
    // lock leaves the next start to release it, and a save made while the
    // session is still being registered finds its baseline and leaves its
    // own. An opening that fails puts back the entry it replaced.
    OpenedSession out;
    out.record.file_id = std::string(file_id);
    out.record.platform_url = api.base_url();
    out.record.locked = app_locked;
    out.record.local_path = s->local_path.string();
    out.record.file_name = info.name;
    out.record.folder_id = s->folder_id;
    out.record.last_synced_hash = kept_baseline;
    // The baseline comes from the kept edits, else the server's hash, else the copy as it is now.
    // Some value is needed, as recovery drops an entry without one and never compares its copy.
    if (!out.record.last_synced_hash && info.hash) out.record.last_synced_hash = info.hash;
    if (!out.record.last_synced_hash) {
        if (auto h = api::files::fresh_md5(s->local_path)) out.record.last_synced_hash = *h;
    }
    if (app_locked) base::log::info(kSessionTarget, "[SESSION] OS lock detected on {}, locking server-side", info.name);
    out.replaced = cache::replace_persisted_session(out.record, clock);
    // Captures `out` by reference, so it can be used only while `out` is still in this function.
    // It hands over both the entry just written and the one it replaced.
    const auto put_back = [&] { cache::settle_stale_session(out.record, out.replaced, clock); };

    if (app_locked) {
        // A refused lock fails the opening although the application is already running with the
        // file.
        if (auto r = take_server_lock(api, file_id); !r) {
            put_back();
            return std::move(r).error();
        }
        // `locked` means that this session took the lock and has to release it; `server_locked`
        // means that the server has one, whoever took it. The other branch sets only the second.
        s->locked = true;
        s->server_locked = true;
        // The lock is this session's now: an earlier session's release that
        // waits for the server must not take it.
        retry_queue::drop_pending_unlock(s->retry_queue, host, file_id);
    } else {
        base::log::debug(kSessionTarget, "[SESSION] No OS lock on {}, skipping server lock", info.name);
        s->server_locked = api::files::is_locked_value(info);
        if (s->server_locked)
            base::log::info(kSessionTarget,
                            "[SESSION] {} carries a pre-existing server lock (not taken by this "
                            "session): {}",
                            info.name, info.lock ? info.lock->dump() : "");
    }

    // The id and the name are filled before the watcher starts, since it is handed these same
    // shared holders and may read them at the first save.
    s->server_file_id->with([&](std::string& id) { id = std::string(file_id); });
    s->current_name->with([&](std::string& n) { n = info.name; });
    auto started = watcher::start_file_watcher(s->local_path, api, host, s->folder_id, s->server_file_id,
                                               s->current_name, s->file_id, app, s->retry_queue, s->conflict_pending,
                                               s->watching, save_handler(), s->saves_under_way);
    if (!started) {
        // Only a lock taken here is released, never one found on the server. A failed release is
        // ignored, so the caller still gets the watcher's error.
        if (s->locked) (void)api::locks::unlock_file(api, file_id);
        put_back();
        return base::Error("Failed to start file watcher: " + started.error().text);
    }
    s->watcher->with([&](auto& slot) { slot = std::move(*started); });

    if (s->app_name) base::log::info(kSessionTarget, "[SESSION] Opened in: {}", *s->app_name);
    api.set_app_name(s->app_name);
    out.session = std::move(s);
    return out;
}

}  // namespace kestro_vadu::editor
