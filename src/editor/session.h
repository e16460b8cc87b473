#pragma once
// One live editing session: a server file opened in its application from a
// cached working copy, watched for saves and for the application letting it
// go. The value of `AppState::sessions`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "retry_queue/retry_queue.h"
#include "watcher/close_detector.h"
#include "watcher/file_watcher.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

using SharedText = watcher::SharedText;
using SharedFlag = watcher::SharedFlag;
using WatcherSlot = std::shared_ptr<base::Guarded<std::optional<watcher::FileWatcher>>>;
using DetectorSlot = std::shared_ptr<base::Guarded<std::optional<watcher::CloseDetectorHandle>>>;

struct ActiveSession {
    // The id and name the session was opened with; replaced when the session
    // moves to the server's new id for the file (it is out of the session
    // table while that happens).
    std::string file_id;
    std::string file_name;
    std::string folder_id;
    std::filesystem::path local_path;
    std::optional<std::string> app_name;
    std::string cache_file_id;
    std::string platform_host;
    api::ApiClient api;
    WatcherSlot watcher = std::make_shared<base::Guarded<std::optional<watcher::FileWatcher>>>();
    DetectorSlot close_detector = std::make_shared<base::Guarded<std::optional<watcher::CloseDetectorHandle>>>();
    // The id under which the server knows the file now.
    SharedText server_file_id = std::make_shared<base::Guarded<std::string>>();
    // The file's name on the server.
    SharedText current_name = std::make_shared<base::Guarded<std::string>>();
    // A save is being handled, or a conflict waits for the user: the close
    // detector does not end the session meanwhile.
    SharedFlag conflict_pending = std::make_shared<std::atomic<bool>>(false);
    retry_queue::RetryQueue retry_queue;
    // False while the session is suspended or ending.
    SharedFlag watching = std::make_shared<std::atomic<bool>>(true);
    std::optional<std::uint32_t> editor_pid;
    // This session took the server lock; its end releases it.
    bool locked = false;
    // The file carried a server lock when the session opened (this
    // session's or an earlier one).
    bool server_locked = false;
    // The cached copy held edits that an earlier session never sent.
    bool kept_unsent_edits = false;
};

using SessionPtr = std::shared_ptr<ActiveSession>;

using InUseProbeFn = std::function<watcher::InUseProbe(const std::filesystem::path&)>;

// What the session code uses of the outside, so that a test can replace it;
// empty members take the system's.
struct SessionHooks {
    InUseProbeFn probe;
    // Starts the task that reads the signed-in account of the platform (the
    // accounts live above the sessions); none: not read.
    std::function<void(agent::Application& app, const api::ApiClient& client, const std::string& platform_url)>
        refresh_identity;
    const base::Clock* clock = nullptr;
    watcher::DetectorPlatform detector;
};

// "{host}|{file id}"
std::string session_key(std::string_view platform_host, std::string_view file_id);

// A text as a debug rendering writes it: between double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted_form(std::string_view text);
// An optional text as Some("…") or None.
std::string debug_form(const std::optional<std::string>& text);

// The fallback when the folder id names no folder: exactly "", "0" or
// "null" (no trimming, case-sensitive); else the folder id unchanged.
std::string normalize_folder_id(std::string_view folder_id, std::string_view fallback);

}  // namespace kestro_vadu::editor
