#pragma once
// The save watcher of one working copy: change notices on the file's folder
// and a thread of its own that debounces them and starts the session's save
// handler 2 s after the last change, or after a wake when the file changed
// while the computer slept.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/guarded.h"
#include "base/result.h"
#include "platform/file_changes.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::watcher {

inline constexpr const char* kWatcherLogTarget = "kestro_vadu_lib::watcher::file_watcher";

// A text of the session shared behind its own lock (`server_file_id`,
// `current_name`).
using SharedText = std::shared_ptr<base::Guarded<std::string>>;
// An atomic flag of the session (`conflict_pending`, `watching`).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// The session's count of saves under way: started by the watcher and not
// done yet.
using SharedCount = std::shared_ptr<std::atomic<int>>;

struct WatchContext;

// The session's save handler, run as a task for each detected save with the
// saved file's path and a copy of the context; the watcher never waits for
// it.
using SaveHandler = std::function<void(const std::filesystem::path& path, WatchContext context, std::stop_token stop)>;

// What the watcher thread holds and copies into every save handler. The
// handles are the session's own, so every party sees the same values.
struct WatchContext {
    agent::Application* app = nullptr;  // its runtime runs the save handlers
    std::string platform_host;
    std::string file_id;
    std::string folder_id;
    api::ApiClient api;
    SharedText server_file_id;
    SharedText current_name;
    retry_queue::RetryQueue retry_queue;
    SharedFlag conflict_pending;
    SharedFlag watching;
    SaveHandler on_file_saved;
    SharedCount saves_under_way = std::make_shared<std::atomic<int>>(0);

    // Counts one save under way in `saves_under_way` until its handler is
    // done (or dropped without running), starts that handler for the path and
    // returns at once. `conflict_pending` is the handler's to raise.
    void spawn_sync_task(const std::filesystem::path& path) const;
};

// What a test replaces: where the notices come from and the loop's clock.
struct WatcherPlatform {
    std::function<base::Result<std::unique_ptr<platform::DirectoryWatcher>>()> create_watcher =
        platform::create_directory_watcher;
    std::function<std::chrono::nanoseconds()> now = platform::time_since_boot;
};

// The handle of one running watcher, kept in the session's `watcher` slot.
// Destroying it stops the watcher as `stop_file_watcher` does.
class FileWatcher {
public:
    FileWatcher();
    ~FileWatcher();
    FileWatcher(FileWatcher&&) noexcept;
    FileWatcher& operator=(FileWatcher&&) noexcept;
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    struct State;
    explicit FileWatcher(std::unique_ptr<State> state);
    State* state() const { return state_.get(); }

private:
    std::unique_ptr<State> state_;
};

// Starts watching. Errors: "Failed to create file watcher: {}",
// "File has no parent directory", "Failed to watch directory: {}".
base::Result<FileWatcher> start_file_watcher(const std::filesystem::path& path, api::ApiClient api,
                                             std::string platform_host, std::string folder_id,
                                             SharedText server_file_id, SharedText current_name, std::string file_id,
                                             agent::Application& app, retry_queue::RetryQueue retry_queue,
                                             SharedFlag conflict_pending, SharedFlag watching,
                                             SaveHandler on_file_saved, SharedCount saves_under_way = {});
base::Result<FileWatcher> start_file_watcher(const std::filesystem::path& path, WatchContext context,
                                             const WatcherPlatform& platform = {});

// Stops the thread and waits for it (at most one loop turn); a second call
// does nothing. A debounce that has not run out is dropped.
void stop_file_watcher(FileWatcher& watcher);

// The watched name of a path: its last component, invalid UTF-8 replaced,
// lower-cased with the full Unicode mapping; empty without a last component.
std::string watched_name_of(const std::filesystem::path& path);

// A created or modified notice (or an overflow, which may hide one) naming
// the watched file in any letter case.
bool is_watched_file(const platform::ChangeEvent& event, std::string_view watched_name);

}  // namespace kestro_vadu::watcher
