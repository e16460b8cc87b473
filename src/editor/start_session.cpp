/*
 * Starts, stops, focuses and lists editing sessions, which sit in one table under a key made of
 * platform host and file id. A start takes one of three roads: it reopens the file of a session
 * already live under its key, carries a live session over to a new file id, or opens the file
 * afresh through register_session. A start and a stop of the same file exclude each other by
 * holding the key, and requests for folder names are made on copies once the table is released.
 * Along the way the file's traces in the retry queue, the recovery report and the kept-copy watch
 * are settled.
 */
#include "editor/start_session.h"

#include <fmt/format.h>

#include "agent/application.h"
#include "api/files/metadata.h"
#include "api/locks/locks.h"
#include "api/registry.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/cache_folders.h"
#include "cache/registry.h"
#include "editor/end_session.h"
#include "editor/kept_copy_watch.h"
#include "editor/launcher.h"
#include "editor/log_targets.h"
#include "editor/open_session.h"
#include "editor/reopen.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_queue.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::editor {

namespace {

// What the reuse and move roads need of a live session, copied in one step
// of the session table; the folder names are read afterwards.
struct LiveCopy {
    // Its folder name is empty and its parent unset until take_folder_names fills them in.
    agent::SessionInfo info;
    api::ApiClient api;
    SharedFlag conflict_pending;
};

// Called with the session table held, so it passes empty folder names instead of asking the server
// for them; opened_info loads them later.
LiveCopy copy_of(const ActiveSession& s, std::string_view platform_url) {
    return {session_info_of(s, {}, platform_url), s.api, s.conflict_pending};
}

// The parent fields are cleared first, so an info filled a second time cannot keep an earlier
// parent. Afterwards the parent's id and name are either both set or both unset.
void take_folder_names(agent::SessionInfo& info, const FolderNames& names) {
    info.folder_name = names.folder_name;
    info.parent_folder_id.reset();
    info.parent_folder_name.reset();
    if (names.parent) {
        info.parent_folder_id = names.parent->first;
        info.parent_folder_name = names.parent->second;
    }
}

// The start's answer for a live session, with the folder names read now.
agent::OpenedSessionInfo opened_info(LiveCopy c, std::optional<std::string> replaced) {
    // Costs one or two requests. Both callers reopen the document first, so slow folder requests
    // delay the answer but not the opening.
    take_folder_names(c.info, load_folder_names(c.info.folder_id, c.api));
    return {std::move(c.info), std::move(replaced)};
}

// "a" and "b" give "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// A live session found to be the requested file under another id, with what the move needs to
// rename it.
struct MoveFrom {
    // The id that the session's table key is still built from.
    std::string old_id;
    std::string name;
    // True when the persisted registry led to the session, false when it was matched by name and
    // folder; handed on to cache::move_persisted_session.
    bool keep_server_id = false;
};

}  // namespace

// Never fails: an unreadable folder gets the fallback name, and an unreadable parent is left
// unset, so a card can be shown either way.
FolderNames load_folder_names(std::string_view folder_id, const api::ApiClient& api) {
    FolderNames out;
    auto folder = api::files::get_folder_info(api, folder_id);
    if (!folder) {
        base::log::warn(kLibTarget, "Could not fetch folder name: {}", folder.error().text);
        out.folder_name = "Dossier";
        return out;
    }
    out.folder_name = folder->name;
    const std::string parent(base::trim(folder->parent_id));
    // The parent id is text, and these three forms all mean that there is no parent, which saves
    // the second request.
    if (parent.empty() || parent == "0" || parent == "null") return out;
    auto up = api::files::get_folder_info(api, parent);
    if (!up) {
        base::log::warn(kLibTarget, "Could not fetch parent folder name: {}", up.error().text);
        return out;
    }
    // A parent with a blank name counts as none, so whoever finds the parent set can show its
    // name.
    if (base::trim(up->name).empty()) return out;
    out.parent = std::make_pair(up->id, up->name);
    return out;
}

// Both id and host must match, since the same file id may exist on another platform. The host is
// compared as it stands and must already be in the form platform_host_of gives.
void retain_other_recovery_entries(std::vector<agent::RecoveryEntry>& report, std::string_view file_id,
                                   std::string_view host) {
    std::erase_if(report, [&](const agent::RecoveryEntry& e) {
        return e.file_id == file_id && secure_storage::platform_host_of(e.platform_url) == host;
    });
}

// Walks the table itself, so the caller must be holding it. With no session on the host the result
// is empty and the log shows "[]".
std::vector<std::string> format_live_sessions(const std::map<std::string, SessionPtr>& sessions,
                                              std::string_view host) {
    std::vector<std::string> out;
    for (const auto& [key, s] : sessions)
        if (s->platform_host == host)
            out.push_back(fmt::format("{}={}@{}", s->file_id, quoted_form(s->file_name), s->folder_id));
    return out;
}

agent::SessionInfo session_info_of(const ActiveSession& s, const FolderNames& names, std::string_view platform_url) {
    agent::SessionInfo info;
    info.file_id = s.file_id;
    info.file_name = s.file_name;
    info.local_path = s.local_path;
    info.app_name = s.app_name;
    info.folder_id = s.folder_id;
    take_folder_names(info, names);
    info.platform_url = std::string(platform_url);
    info.platform_host = s.platform_host;
    // Either flag alone makes the card show the file as locked.
    info.locked = s.locked || s.server_locked;
    return info;
}

// Opens first and enters the table last, so each step before the insert has to be given back when
// a later one fails: the kept-copy watch after a failed opening, the watcher, lock and registry
// entry after a lost insert.
base::Result<agent::SessionInfo> register_session(agent::Application& app, std::string_view file_id,
                                                  std::string_view folder_id, std::string_view platform_url,
                                                  std::optional<std::string> cache_id, const api::ApiClient& api,
                                                  const SessionHooks& hooks) {
    // Built from the client's base URL, not from platform_url, which only goes into the returned
    // info.
    const std::string key = session_key(secure_storage::platform_host_of(api.base_url()), file_id);
    // A file live already is neither downloaded nor launched a second time.
    if (app.state().sessions->with([&](auto& sessions) { return sessions.contains(key); }))
        return base::Error(std::string(i18n::t("err.session_active")));
    // The copy a finish left under an open document is this session's from
    // here on; an opening that fails leaves it watched as before.
    auto kept = end_kept_copy_watch(app, secure_storage::platform_host_of(api.base_url()), file_id);
    auto opened = open_session(app, file_id, folder_id, std::move(cache_id), api, hooks);
    if (!opened) {
        if (kept) watch_kept_copy(app, std::move(*kept), hooks);
        return std::move(opened).error();
    }
    SessionPtr s = opened->session;
    // The session is not in the table yet, so no stop or move that looks it up there can change
    // its fields during the folder requests.
    const agent::SessionInfo info = session_info_of(*s, load_folder_names(s->folder_id, api), platform_url);

    const retry_queue::RetryQueue& queue = *app.state().retry_queue;
    start_close_detection(app, file_id, *s, hooks);
    // The insert answers with the session the table holds under the key: the same pointer means
    // this one went in, another means the key was taken.
    if (SessionPtr live = insert_live_session(app.state(), key, s); live != s) {
        // Another opening of the same file won the table; this one lets go
        // of what it took and leaves that session alone: its entry goes back
        // as it was (unless that session changed it since), and a server
        // lock is the user's, not the opening's: one the live session holds
        // stays.
        suspend_watcher(*s);
        if (s->locked && !live->locked) (void)api::locks::unlock_file(api, file_id);
        cache::settle_stale_session(opened->record, opened->replaced, hooks.clock_or_system());
        return base::Error(std::string(i18n::t("err.session_active")));
    }
    // The file is live again, so its entry from the recovery is settled and goes; those of other
    // files and hosts stay.
    app.state().recovery_report->with(
        [&](auto& report) { retain_other_recovery_entries(report, file_id, s->platform_host); });
    // Queued only after the insert succeeded, so an opening that lost the table leaves no upload
    // behind.
    if (s->kept_unsent_edits)
        retry_queue::queue_failed_upload(queue, s->platform_host, file_id, s->file_name, s->folder_id, s->local_path,
                                         api, false);
    return info;
}

base::Result<agent::OpenedSessionInfo> start_vadu_session(agent::Application& app, std::string_view file_id,
                                                          std::string_view folder_id, std::string_view platform_url,
                                                          const SessionHooks& hooks) {
    const std::string host = secure_storage::platform_host_of(platform_url);
    const std::string key = session_key(host, file_id);
    const retry_queue::RetryQueue& queue = *app.state().retry_queue;

    // The key is held in the same step in which no session is found under
    // it, until the session is in the table (or the opening failed): a
    // second start can neither open the file a second time nor replace it.
    std::optional<LiveCopy> live;
    // A local of the whole function, so the key stays held across the requests and the download
    // below and is let go on each way out.
    KeyHold reservation;
    app.state().sessions->with([&](auto& sessions) {
        if (auto it = sessions.find(key); it != sessions.end())
            live = copy_of(*it->second, platform_url);
        else
            reservation = try_hold_free_key(key);
    });
    if (live) {
        base::log::info(kLibTarget, "[SESSION] {}/{} is already being edited — reusing the active session", host,
                        file_id);
        const agent::SessionInfo& i = live->info;
        // Works on the copy, since the table is no longer held and the session may end meanwhile.
        check_reopened_session(app, host, file_id, i.folder_id, i.file_name, i.local_path, live->conflict_pending,
                               live->api, queue);
        reopen_in_default_app(i.local_path);
        return opened_info(std::move(*live), std::nullopt);
    }
    // No live session and no hold means that another start, or an end still under way, has the
    // key.
    if (!reservation) return base::Error(std::string(i18n::t("err.session_active")));

    auto client = api::platform_client(app.state().clients, platform_url);
    if (!client) return base::Error(i18n::tf("err.no_account", host));

    std::optional<api::files::FileInfo> info;
    // A failure here does not stop the start: without the info, the match by name and the early
    // metadata event are skipped, and register_session still tries the file.
    if (auto r = api::files::get_file_info(*client, file_id)) info = std::move(*r);

    std::optional<MoveFrom> move;
    // The registry may know this file under an older id. That alone is not enough for a move: a
    // session must also be live under that id.
    if (auto persisted = cache::find_persisted_session(host, file_id); persisted && *persisted != file_id) {
        app.state().sessions->with([&](auto& sessions) {
            if (auto it = sessions.find(session_key(host, *persisted)); it != sessions.end())
                move = MoveFrom{*persisted, it->second->file_name, true};
        });
    }
    // The second way to recognise the file is by name and folder. With session 41 live for
    // "plan.docx" in folder 7, a start of 58 with the same name and folder moves 41 across; the
    // same name in folder 8 opens a second card.
    if (!move && info) {
        const std::string folder = normalize_folder_id(folder_id, info->parent_id);
        app.state().sessions->with([&](auto& sessions) {
            for (const auto& [k, s] : sessions) {
                if (s->platform_host == host && s->file_id != file_id && s->file_name == info->name &&
                    s->folder_id == folder) {
                    move = MoveFrom{s->file_id, info->name, false};
                    // Leaves the lambda only, at the first match in the table's order, and so
                    // skips the log line that reports no match.
                    return;
                }
            }
            base::log::info(kLibTarget,
                            "[SESSION] {} is {}@{} — no live session matches, opening a second card. Live: [{}]",
                            file_id, quoted_form(info->name), folder, joined(format_live_sessions(sessions, host)));
        });
    }

    if (move) {
        // The table was released after the match, so the session may have ended since. Nothing is
        // taken then, and the start goes on as a new session.
        if (SessionPtr s = take_live_session(app.state(), session_key(host, move->old_id))) {
            base::log::info(kLibTarget, "[SESSION] {}/{} is {} under a new id — moving the session across", host,
                            move->old_id, file_id);
            // The watcher rests while the id, the name and the registry entry change, so that no
            // save is handled with half of them old.
            suspend_watcher(*s);
            s->server_file_id->with([&](std::string& id) { id = std::string(file_id); });
            s->current_name->with([&](std::string& n) { n = move->name; });
            // These plain fields change while the session is out of the table, where no lookup can
            // find it under a key that does not fit its id.
            s->file_id = std::string(file_id);
            s->file_name = move->name;
            // A missing entry is only logged, and the move goes on.
            if (!cache::move_persisted_session(host, move->old_id, file_id, s->file_name, move->keep_server_id))
                base::log::warn(kLibTarget,
                                "[SESSION] No persisted entry for {}/{} to carry across — {} starts without a baseline",
                                host, move->old_id, file_id);
            // An upload queued under the old id would belong to no live session from here on.
            retry_queue::remove_pending_upload(queue, host, move->old_id);
            if (auto r = restart_watcher(*s, app); !r)
                base::log::error(kLibTarget, "[SESSION] Could not restart the watcher for {}: {}", file_id,
                                 r.error().text);
            LiveCopy c = copy_of(*s, platform_url);
            // Only the copy gets this client, for the folder names; the session keeps its own.
            c.api = *client;
            start_close_detection(app, file_id, *s, hooks);
            // If the new key is taken after all, the moved session is ended, as it would otherwise
            // run on outside the table where no stop finds it.
            if (insert_live_session(app.state(), key, s) != s) {
                end_session(*s, false, false);
                return base::Error(std::string(i18n::t("err.session_active")));
            }
            const agent::SessionInfo& i = c.info;
            check_reopened_session(app, host, file_id, i.folder_id, i.file_name, i.local_path, c.conflict_pending,
                                   *client, queue);
            reopen_in_default_app(i.local_path);
            // The old id goes back as the replaced one, 41 in the example above.
            return opened_info(std::move(c), move->old_id);
        }
    }

    // Sent before the download starts, so the front end has the name and folder while
    // register_session is still working. A missing parent is sent as null, and a cache path that
    // cannot be built as an empty string.
    if (info) {
        const std::string folder = normalize_folder_id(folder_id, info->parent_id);
        const FolderNames names = load_folder_names(folder, *client);
        std::string local_path;
        if (auto p = cache::cache_file_path(host, file_id, info->name)) local_path = p->string();
        app.emit("session-metadata",
                 {{"fileId", file_id},
                  {"fileName", info->name},
                  {"folderId", folder},
                  {"folderName", names.folder_name},
                  {"parentFolderId", names.parent ? nlohmann::json(names.parent->first) : nlohmann::json(nullptr)},
                  {"parentFolderName", names.parent ? nlohmann::json(names.parent->second) : nlohmann::json(nullptr)},
                  {"platformUrl", platform_url},
                  {"platformHost", host},
                  {"localPath", local_path}});
    }
    if (hooks.refresh_identity) hooks.refresh_identity(app, *client, std::string(platform_url));

    std::string folder(base::trim(folder_id));
    // A blank folder id is passed on as "0", the value load_folder_names also reads as no parent.
    if (folder.empty()) folder = "0";
    // Comes before register_session, which may queue an upload as soon as the session is in the
    // table.
    retry_queue::ensure_retry_worker(app, queue, *client);
    // The editor opens what the new session downloads.
    clear_editor_unread(host, file_id);
    auto registered = register_session(app, file_id, folder, platform_url, std::nullopt, *client, hooks);
    if (!registered) {
        // When the client has been marked as no longer authorised, that is the cause worth
        // showing: the event names the platform, and the opening's own error is replaced.
        if (client->is_auth_invalid()) {
            app.emit("auth-invalid", {{"platform", platform_url}});
            return base::Error(std::string(i18n::t("err.auth_expired")));
        }
        return std::move(registered).error();
    }
    return agent::OpenedSessionInfo{std::move(*registered), std::nullopt};
}

void stop_vadu_session(agent::Application& app, std::string_view file_id, std::string_view platform_url,
                       const SessionHooks& hooks) {
    const std::string host = secure_storage::platform_host_of(platform_url);
    const retry_queue::RetryQueue& queue = *app.state().retry_queue;
    // Held until the end is done: a start meanwhile would share the server
    // lock, the registry entry and the queue entries that the end gives up.
    auto [s, hold] = take_and_hold_live_session(app.state(), session_key(host, file_id));
    if (!s) {
        base::log::info(kLibTarget, "Session {}/{} already ended, cleaning up leftover cache", host, file_id);
        // The paths of all live sessions, on whatever host, are collected with the table held; the
        // cleaning itself runs after it is released.
        std::vector<std::filesystem::path> paths;
        app.state().sessions->with([&](auto& sessions) {
            for (const auto& [k, live] : sessions) paths.push_back(live->local_path);
        });
        // The queued upload goes only when the cache was really cleaned; otherwise it stays, so
        // the edit can still be sent.
        if (cache::clean_leftover_cache(host, file_id, paths)) retry_queue::remove_pending_upload(queue, host, file_id);
        return;
    }
    // Removed before the end and not after it, so that an upload queued by the end itself would
    // not be deleted.
    retry_queue::remove_pending_upload(queue, host, file_id);
    // A true result means a copy is left to watch for later saves.
    if (end_session(*s, true, false)) watch_kept_copy(app, kept_copy_of(*s), hooks);
}

base::Result<void> focus_vadu_session(agent::Application& app, std::string_view file_id,
                                      std::string_view platform_url) {
    const std::string key = session_key(secure_storage::platform_host_of(platform_url), file_id);
    // Copied out so that the table is not held while the application is launched.
    std::optional<std::filesystem::path> path;
    app.state().sessions->with([&](auto& sessions) {
        if (auto it = sessions.find(key); it != sessions.end()) path = it->second->local_path;
    });
    if (!path) return base::Error(std::string(i18n::t("err.session_not_found")));
    reopen_in_default_app(*path);
    return {};
}

// A snapshot in key order: sessions may start or end before the caller reads it.
std::vector<std::string> get_active_sessions(agent::Application& app) {
    std::vector<std::string> keys;
    app.state().sessions->with([&](auto& sessions) {
        for (const auto& [k, s] : sessions) keys.push_back(k);
    });
    return keys;
}

}  // namespace kestro_vadu::editor
