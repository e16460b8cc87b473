/*
 * Runs one thread per watcher that waits for change notices on the file's folder, keeps those
 * naming the file and passes them to a `SaveTrigger`; when a turn's end yields an action, the
 * session's save handler starts as a task on the application's runtime. `start_file_watcher` sets
 * up the directory watch on the caller's thread, so errors are returned before a thread exists.
 * The handle and the thread share one `State`, which the thread reaches through a bare pointer.
 * The thread must therefore be joined before that `State` is freed, and the handle's destructor
 * and move assignment see to this.
 */
#include "watcher/file_watcher.h"

#include <sys/stat.h>

#include <thread>

#include "agent/application.h"
#include "base/log.h"
#include "base/text.h"
#include "watcher/save_trigger.h"
#include "watcher/text_case.h"

namespace kestro_vadu::watcher {

// Held by `unique_ptr`, so its address stays the same when the handle moves. `stop` crosses
// threads and is atomic; `stop_sent` is touched only by the stopping side.
struct FileWatcher::State {
    std::unique_ptr<platform::DirectoryWatcher> directory;
    std::atomic<bool> stop{false};
    bool stop_sent = false;
    std::thread thread;
};

namespace {

// Turns wait for notices; with nothing pending they need not come often.
// A turn shorter than the wake gap still tells a suspended computer (its
// boot-time gap spans the sleep) from a normal turn, and a stop wakes the
// wait at once, so an idle watcher costs a wake-up every few seconds rather
// than five a second.
constexpr auto kIdleTurn = std::chrono::milliseconds(5000);
constexpr auto kPendingTurn = std::chrono::milliseconds(200);

// Nanoseconds in one integer: 5 s and 20 ns give 5'000'000'020. A file that cannot be examined,
// such as one missing in the middle of a save, gives no time.
std::optional<FileTime> file_write_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<FileTime>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

const char* kind_name(platform::ChangeKind k) {
    switch (k) {
        case platform::ChangeKind::Created:
            return "Create";
        case platform::ChangeKind::Modified:
            return "Modify";
        case platform::ChangeKind::Removed:
            return "Remove";
        case platform::ChangeKind::Accessed:
            return "Access";
        case platform::ChangeKind::Overflow:
            return "Overflow";
        case platform::ChangeKind::Other:
            break;
    }
    return "Other";
}

void watcher_loop(WatchContext context, FileWatcher::State* state, std::string watched_name, std::filesystem::path path,
                  std::optional<FileTime> remembered, std::function<std::chrono::nanoseconds()> now) {
    SaveTrigger trigger(now(), remembered);
    // Passed as a callable, so the trigger decides whether the file is examined in a turn. It
    // refers to the `path` parameter, which outlives the loop.
    const SaveTrigger::ReadTime read_time = [&path] { return file_write_time(path); };
    for (;;) {
        // Looked at once per turn: a turn already running when the flag is set still finishes, and
        // may still start a handler.
        if (state->stop.load()) {
            base::log::debug(kWatcherLogTarget, "[WATCHER] Stop signal received");
            return;
        }
        auto events = state->directory->wait(trigger.pending() ? trigger.next_wait(now(), kPendingTurn) : kIdleTurn);
        if (!events) {
            base::log::debug(kWatcherLogTarget, "[WATCHER] Event channel disconnected");
            return;
        }
        // Several notices in one turn still start at most one handler, since only `end_turn` below
        // decides.
        for (const auto& e : *events) {
            if (!is_watched_file(e, watched_name)) continue;
            base::log::debug(kWatcherLogTarget, "[WATCHER] Modification detected: {}", kind_name(e.kind));
            trigger.on_change(now());
        }
        // Called on turns without notices too, because a pending change runs out by time and not
        // by another notice.
        if (trigger.end_turn(now(), read_time) != SaveTrigger::Action::None) context.spawn_sync_task(path);
    }
}

}  // namespace

FileWatcher::FileWatcher() = default;
FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
// The old thread is stopped before its `State` is replaced; destroying a `std::thread` that is
// still joinable would end the program. Without the self-check, assigning a watcher to itself
// would stop it.
FileWatcher& FileWatcher::operator=(FileWatcher&& other) noexcept {
    if (this != &other) {
        stop_file_watcher(*this);
        state_ = std::move(other.state_);
    }
    return *this;
}
FileWatcher::~FileWatcher() {
    stop_file_watcher(*this);
}

void WatchContext::spawn_sync_task(const std::filesystem::path& path) const {
    if (!on_file_saved || !app) return;
    // Tells the close detector that a save is being handled, before the
    // handler can run, so that the session is not ended under it; the count
    // goes down with the task, whether it ran or was dropped.
    std::shared_ptr<void> under_way;
    if (saves_under_way) {
        saves_under_way->fetch_add(1);
        // The pointer is null, but a `shared_ptr` with a deleter runs it all the same, so this
        // acts as a guard that counts down once. The captured `count` keeps the counter alive even
        // if the session lets go of it first.
        under_way = std::shared_ptr<void>(nullptr, [count = saves_under_way](void*) { count->fetch_sub(1); });
    }
    app->runtime().spawn("save-handler",
                         [copy = *this, path, under_way = std::move(under_way)](std::stop_token st) mutable {
                             copy.on_file_saved(path, copy, st);
                             // Lowers the count as soon as the handler returns, rather than
                             // whenever the runtime destroys the closure.
                             under_way.reset();
                         });
}

std::string watched_name_of(const std::filesystem::path& path) {
    return unicode_lower(path.filename().string());
}

// `watched_name` must come from `watched_name_of`, as only the event's side is lower-cased here.
// One matching path is enough, and folders are not compared. Removal does not count: a save that
// deletes and recreates the file is seen by its creation.
bool is_watched_file(const platform::ChangeEvent& event, std::string_view watched_name) {
    using K = platform::ChangeKind;
    // Lost notices may have hidden a save.
    if (event.kind == K::Overflow) return true;
    if (event.kind != K::Created && event.kind != K::Modified) return false;
    for (const auto& p : event.paths) {
        const auto name = p.filename();
        if (!name.empty() && unicode_lower(name.string()) == watched_name) return true;
    }
    return false;
}

base::Result<FileWatcher> start_file_watcher(const std::filesystem::path& path, api::ApiClient api,
                                             std::string platform_host, std::string folder_id,
                                             SharedText server_file_id, SharedText current_name, std::string file_id,
                                             agent::Application& app, retry_queue::RetryQueue retry_queue,
                                             SharedFlag conflict_pending, SharedFlag watching,
                                             SaveHandler on_file_saved, SharedCount saves_under_way) {
    // The values follow the field order of `WatchContext`, not the parameter order: `file_id`
    // precedes `folder_id` here. Both are strings, so the compiler would not notice a swap.
    WatchContext context{&app,
                         std::move(platform_host),
                         std::move(file_id),
                         std::move(folder_id),
                         std::move(api),
                         std::move(server_file_id),
                         std::move(current_name),
                         std::move(retry_queue),
                         std::move(conflict_pending),
                         std::move(watching),
                         std::move(on_file_saved)};
    // A null count keeps the counter the struct made for itself, so saves are counted either way.
    if (saves_under_way) context.saves_under_way = std::move(saves_under_way);
    return start_file_watcher(path, std::move(context));
}

base::Result<FileWatcher> start_file_watcher(const std::filesystem::path& path, WatchContext context,
                                             const WatcherPlatform& platform) {
    const std::string watched_name = watched_name_of(path);
    base::log::debug(kWatcherLogTarget, "[WATCHER] Watching {} (filename: {})", path.string(), watched_name);
    auto directory = platform.create_watcher();
    if (!directory) return base::Error("Failed to create file watcher: " + directory.error().text);
    const auto folder = path.parent_path();
    // "report.odt" has an empty parent; "/" is its own parent but names no file. Both are refused.
    if (folder.empty() || !path.has_relative_path()) return base::Error("File has no parent directory");
    base::log::debug(kWatcherLogTarget, "[WATCHER] Watching directory {}", folder.string());
    if (auto w = (*directory)->watch(folder); !w) return base::Error("Failed to watch directory: " + w.error().text);

    auto state = std::make_unique<FileWatcher::State>();
    state->directory = std::move(*directory);
    // The write time is read after the watch is in place, so a change before the reading is in the
    // remembered time and a later one raises a notice.
    state->thread = std::thread(watcher_loop, std::move(context), state.get(), watched_name, path,
                                file_write_time(path), platform.now);
    return FileWatcher(std::move(state));
}

// The flag is set before the wake; the other way round the thread could wake, find no stop and
// wait another idle turn of 5 s. Calls for one handle must not overlap, and the watcher thread
// must not make one, as it cannot join itself.
void stop_file_watcher(FileWatcher& watcher) {
    FileWatcher::State* s = watcher.state();
    if (!s) return;
    if (!s->stop_sent) {
        s->stop_sent = true;
        s->stop.store(true);
        s->directory->wake();
    }
    if (s->thread.joinable()) s->thread.join();
}

}  // namespace kestro_vadu::watcher
