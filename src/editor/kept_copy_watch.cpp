/*
 * Watches a working copy left behind after its session ended, and raises a toast when a save makes
 * it differ from the last synced hash. A started watcher feeds saves to a callback that compares
 * hashes, while a spawned task sleeps until the watch is ended or the runtime stops, then stops
 * the watcher. The table in the application state maps a session key to the current watch, so a
 * new watch replaces the old one and an opening session can end it. Ending only signals; the task
 * does the stopping.
 */
#include "editor/kept_copy_watch.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "agent/application.h"
#include "api/files/local_digest.h"
#include "base/log.h"
#include "cache/registry.h"
#include "cache/sync_state.h"
#include "editor/log_targets.h"
#include "toasts/toasts.h"
#include "watcher/file_watcher.h"

namespace kestro_vadu::editor {

// Shared by the table, the save callback and the waiting task. The copy is filled in before the
// watch is shared and not changed afterwards, so it is read without the mutex, which guards the
// ended flag.
struct KeptCopyWatch {
    KeptCopy copy;
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;

    void end() {
        {
            std::lock_guard lk(mu);
            ended = true;
        }
        cv.notify_all();
    }
    bool has_ended() {
        std::lock_guard lk(mu);
        return ended;
    }
};

namespace {

using WatchPtr = std::shared_ptr<KeptCopyWatch>;

using OpenAgain = decltype(SessionHooks::open_again);

void open_again(agent::Application& app, const KeptCopy& c, const OpenAgain& open) {
    if (!open) return;
    // Runs as a task of its own, with copies of the record and the hook, so the toast's action
    // does not wait for the opening.
    app.runtime().spawn("open-again",
                        [&app, c, open](std::stop_token) { open(app, c.file_id, c.folder_id, c.platform_url); });
}

// The copy changed: a save that left it as the server has it (an
// application that rewrites the file on its own, a save of nothing new) is
// no news; any other was saved after the finish and reaches nobody.
void on_change(agent::Application& app, const KeptCopy& c, const WatchPtr& w, const OpenAgain& open) {
    // The watcher is stopped later, by the task, so a save can still arrive after the watch was
    // ended.
    if (w->has_ended()) return;
    // Without an entry no unsent edit of this copy is waited for.
    const auto baseline = cache::persisted_synced_hash(c.platform_host, c.file_id);
    if (!baseline) return;
    auto local = api::files::fresh_md5(c.local_path);
    // If the last sync recorded hash A and the application rewrites the same bytes, the fresh hash
    // is A again and no toast appears. A copy that cannot be read is passed over too.
    if (!local || !cache::hash_differs(*local, *baseline)) return;
    base::log::info(kSessionTarget,
                    "[SESSION] {} was saved after its session was finished — the server does not have it until the "
                    "file is opened again",
                    c.file_name);
    toasts::notify_saved_after_finish(app, c.platform_host, c.file_id, c.file_name,
                                      [&app, c, open] { open_again(app, c, open); });
}

}  // namespace

KeptCopy kept_copy_of(const ActiveSession& s) {
    return {s.platform_host, s.api.base_url(), s.file_id, s.current_name->with([](const std::string& n) { return n; }),
            s.folder_id,     s.local_path};
}

void watch_kept_copy(agent::Application& app, KeptCopy copy, const SessionHooks& hooks) {
    auto w = std::make_shared<KeptCopyWatch>();
    w->copy = copy;
    const std::string key = session_key(copy.platform_host, copy.file_id);
    watcher::WatchContext context;
    context.app = &app;
    context.platform_host = copy.platform_host;
    context.file_id = copy.file_id;
    context.folder_id = copy.folder_id;
    context.server_file_id = std::make_shared<base::Guarded<std::string>>(copy.file_id);
    context.current_name = std::make_shared<base::Guarded<std::string>>(copy.file_name);
    context.retry_queue = *app.state().retry_queue;
    context.conflict_pending = std::make_shared<std::atomic<bool>>(false);
    // A fresh flag, because suspend_watcher set the ended session's own to false.
    context.watching = std::make_shared<std::atomic<bool>>(true);
    context.on_file_saved = [&app, copy, w, open = hooks.open_again](const std::filesystem::path&,
                                                                     watcher::WatchContext, std::stop_token) {
        on_change(app, copy, w, open);
    };
    auto started = watcher::start_file_watcher(copy.local_path, std::move(context));
    // On failure the table is still untouched, so an earlier watch of the same file goes on.
    if (!started) {
        base::log::warn(kSessionTarget, "[SESSION] Cannot watch {} after its session: {}", copy.file_name,
                        started.error().text);
        return;
    }
    base::log::info(kSessionTarget, "[SESSION] Watching {} for saves made after its session was finished",
                    copy.file_name);
    const std::shared_ptr<KeptCopyWatches> watches = app.state().kept_copy_watches;
    watches->by_key.with([&](auto& all) {
        if (auto it = all.find(key); it != all.end()) it->second->end();
        all[key] = w;
    });
    auto running = std::make_shared<watcher::FileWatcher>(std::move(*started));
    app.runtime().spawn("kept-copy", [w, running, key, watches](std::stop_token stop) {
        {
            // The mutex must be released before the watcher is stopped: stopping waits for the
            // watcher's thread, which may itself be waiting for this mutex in has_ended.
            std::unique_lock lk(w->mu);
            w->cv.wait(lk, stop, [&] { return w->ended; });
        }
        watcher::stop_file_watcher(*running);
        watches->by_key.with([&](auto& all) {
            // After a replacement the key already holds the newer watch, which the old task must
            // leave in place.
            if (auto it = all.find(key); it != all.end() && it->second == w) all.erase(it);
        });
    });
}

std::optional<KeptCopy> end_kept_copy_watch(agent::Application& app, std::string_view platform_host,
                                            std::string_view file_id) {
    WatchPtr w = app.state().kept_copy_watches->by_key.with([&](auto& all) -> WatchPtr {
        // Extracting removes the entry under the table's lock, so a second call for the same file
        // finds nothing.
        auto node = all.extract(session_key(platform_host, file_id));
        return node ? node.mapped() : nullptr;
    });
    if (!w) return std::nullopt;
    w->end();
    toasts::withdraw_saved_after_finish(app, platform_host, file_id);
    return w->copy;
}

}  // namespace kestro_vadu::editor
