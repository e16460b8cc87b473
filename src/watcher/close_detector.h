#pragma once
// The close detector of one live session: a task that watches the working
// copy and its editing application and reports "app-detected" as soon as it
// learns the application's name and "closed" once it is convinced that no
// application holds the file any more. A closed file is examined again for a
// grace period, and never reported while a save of the session is under way
// or its `conflict_pending` is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/tasks.h"
#include "platform/holders.h"
#include "platform/processes.h"
#include "platform/windows.h"

namespace kestro_vadu::watcher {

inline constexpr const char* kCloseLogTarget = "kestro_vadu_lib::watcher::close_detector";

// Called from the detector's task with (file id, "app-detected" or "closed",
// the application's name for "app-detected"); must return at once.
using CloseDetectorCallback = std::function<void(const std::string& file_id, const std::string& kind,
                                                 const std::optional<std::string>& app_name)>;

// The sending side of the detector's cancellation cell, kept in the
// session's `close_detector` slot. Dropping it without `cancel` leaves the
// detector running.
class CloseDetectorHandle {
public:
    explicit CloseDetectorHandle(std::shared_ptr<std::atomic<bool>> cell) : cell_(std::move(cell)) {}
    // Stores true in the cell and releases it; the detector stops at its next
    // check (within 250 ms, 1 s or 2 s depending on its phase).
    void cancel() {
        if (cell_) cell_->store(true);
        cell_.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> cell_;
};

// The signs the detector reads and the time it runs on; a test replaces
// them. Empty members take the system's.
struct DetectorPlatform {
    std::shared_ptr<platform::HolderProbe> holders;
    std::shared_ptr<platform::ProcessProbe> processes;
    std::shared_ptr<platform::WindowList> windows;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps; false ends the detector at once (the runtime is stopping).
    std::function<bool(std::chrono::milliseconds)> sleep;
};

// What one detector works with.
struct CloseDetectorTask {
    std::filesystem::path path;
    std::string file_id;
    std::optional<std::uint32_t> editor_pid;
    std::optional<std::string> app_name;
    std::shared_ptr<const std::atomic<bool>> cancel;
    CloseDetectorCallback callback;
    std::shared_ptr<std::atomic<bool>> conflict_pending;
    // When the editing application was launched for this session; none for
    // a document that was open before (a session taken up again after a
    // restart). An owner file written before it is not this session's.
    std::optional<std::chrono::system_clock::time_point> launched;
    // The session's count of saves under way; none counts none.
    std::shared_ptr<const std::atomic<int>> saves_under_way;
};

// Spawns the detector on the runtime and returns its handle; never fails.
CloseDetectorHandle spawn_close_detector(base::TaskRuntime& runtime, const std::filesystem::path& path,
                                         std::string file_id, std::optional<std::uint32_t> editor_pid,
                                         std::optional<std::string> app_name, CloseDetectorCallback callback,
                                         std::shared_ptr<std::atomic<bool>> conflict_pending,
                                         std::optional<std::chrono::system_clock::time_point> launched,
                                         DetectorPlatform platform = {},
                                         std::shared_ptr<const std::atomic<int>> saves_under_way = {});

// The detector's body: start delay, watch, grace period. Returns after
// "closed" (a working copy that stayed away counts as closed), on
// cancellation, or when `platform.sleep` says stop.
void close_detector_loop(const CloseDetectorTask& task, DetectorPlatform platform, std::stop_token stop = {});

// The first window whose title holds the text as a name of its own (both
// lower-cased with the full Unicode mapping; "old_report.odt" does not hold
// "report.odt") and that names its process; an empty text matches the first
// such window.
std::optional<platform::TopWindow> find_window_by_title(const std::vector<platform::TopWindow>& windows,
                                                        std::string_view text);

}  // namespace kestro_vadu::watcher
