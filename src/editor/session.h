#pragma once
// One live editing session: a server file opened in its application from a
// cached working copy, watched for saves and for the application letting it
// go. The value of `AppState::sessions`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/files/local_digest.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "retry_queue/retry_queue.h"
#include "watcher/close_detector.h"
#include "watcher/file_watcher.h"
#include "watcher/in_use_probe.h"

namespace kestro_vadu::agent {
class Application;
struct AppState;
}  // namespace kestro_vadu::agent

namespace kestro_vadu::editor {

using SharedText = watcher::SharedText;
using SharedFlag = watcher::SharedFlag;
using SharedCount = watcher::SharedCount;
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
    // A conflict waits for the user's choice: the close detector does not
    // end the session meanwhile. Only a choice or a save that reaches the
    // server lowers it.
    SharedFlag conflict_pending = std::make_shared<std::atomic<bool>>(false);
    // Saves the watcher started that are not done: the close detector does
    // not end the session under them either.
    SharedCount saves_under_way = std::make_shared<std::atomic<int>>(0);
    retry_queue::RetryQueue retry_queue;
    // False while the session is suspended or ending.
    SharedFlag watching = std::make_shared<std::atomic<bool>>(true);
    std::optional<std::uint32_t> editor_pid;
    // When this run launched the editing application for the session (on
    // the system's clock, which file times follow); none for a document
    // that was open before the agent started.
    std::optional<std::chrono::system_clock::time_point> launched_at;
    // This session took the server lock; its end releases it.
    bool locked = false;
    // The file carried a server lock when the session opened (this
    // session's or an earlier one).
    bool server_locked = false;
    // The cached copy held edits that an earlier session never sent.
    bool kept_unsent_edits = false;
};

using SessionPtr = std::shared_ptr<ActiveSession>;

// A key held by one command for as long as it runs: an opening of the file
// under way, or a session taken out of the table to be ended or replaced.
// While it is held, a start of the file answers that a session is active,
// so nothing opens the file a second time nor shares the server lock and
// the registry entry that the holder is about to give up. Let go of when
// destroyed; an empty hold holds nothing.
class KeyHold {
public:
    KeyHold() = default;
    ~KeyHold();
    KeyHold(KeyHold&& other) noexcept;
    KeyHold& operator=(KeyHold&& other) noexcept;
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;

    explicit operator bool() const { return key_.has_value(); }

private:
    friend struct KeyHoldAccess;
    explicit KeyHold(std::string key) : key_(std::move(key)) {}
    void release();
    std::optional<std::string> key_;
};

// The key for an opening, when no one holds it. Called in the same step of
// the session table in which the caller found no session under the key.
KeyHold try_hold_free_key(const std::string& key);

struct HeldSession {
    SessionPtr session;
    KeyHold hold;
};

// Whether a session of the key is live, or a command holds the key (an
// opening under way, a session being ended or replaced).
bool key_in_use(agent::AppState& state, const std::string& key);

// The live session under the key, left in the table; none when the key has
// no session.
SessionPtr live_session(agent::AppState& state, const std::string& key);

// The live session under the key, taken out of the session table with its
// key held, both in one step; neither when the key has no session.
HeldSession take_and_hold_live_session(agent::AppState& state, const std::string& key);

// The live session under the key, taken out of the session table; none
// when the key has none. The key stays free: for a session that moves to
// another key or whose run ends without an end.
SessionPtr take_live_session(agent::AppState& state, const std::string& key);
// Puts the session under the key and, in the same step, registers its
// conflict flag with the retry queue, unless a session is live there: that
// one stays, with its flag (a live session is never replaced). Answers the
// session live under the key afterwards.
SessionPtr insert_live_session(agent::AppState& state, const std::string& key, SessionPtr session);

// After the user took the server's version (keep-remote, or keep-both for
// the original) the editor may still show, and save again, the text it had:
// until the editor saves the server's version, the user decides again or the
// session ends, a save that differs from the server's version is a conflict,
// never a plain upload. `written` is the working copy as the agent itself
// left it holding the server's version: finding the copy still so is no
// save of the editor's. Without it no save ends the mark.
void mark_editor_unread(std::string_view platform_host, std::string_view file_id,
                        std::optional<api::files::FileStamp> written = std::nullopt);
bool editor_unread(std::string_view platform_host, std::string_view file_id);
// A save of the working copy at `path` holds the server's version: the
// editor read it, unless the copy is still what the agent wrote.
void editor_saved_server_version(std::string_view platform_host, std::string_view file_id,
                                 const std::filesystem::path& path);
void clear_editor_unread(std::string_view platform_host, std::string_view file_id);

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
    // Asks for the file to be opened again, as an edit request from its
    // platform does (the intake lives above the sessions); none: the toast
    // of a save after a finish only shows the panel.
    std::function<void(agent::Application& app, const std::string& file_id, const std::string& folder_id,
                       const std::string& platform_url)>
        open_again;

    // The clock given, else the system's.
    const base::Clock& clock_or_system() const { return clock != nullptr ? *clock : base::system_clock(); }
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
