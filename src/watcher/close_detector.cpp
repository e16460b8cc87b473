#include "watcher/close_detector.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "watcher/in_use_probe.h"
#include "watcher/text_case.h"

namespace kestro_vadu::watcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartPoll = 250ms;
constexpr auto kWatchInterval = 1s;
constexpr auto kGraceInterval = 2s;
constexpr std::uint32_t kGraceChecksAfterTitle = 5;
constexpr std::uint32_t kGraceChecksOtherwise = 1;
constexpr long kAppNameWindowSeconds = 29;

std::string debug_pid(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

bool file_present(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void fill_defaults(DetectorPlatform& p, std::stop_token stop) {
    if (!p.holders) p.holders = platform::system_holder_probe();
    if (!p.processes) p.processes = platform::system_process_probe();
    if (!p.windows) p.windows = platform::system_window_list();
    if (!p.now) p.now = [] { return Clock::now(); };
    if (!p.sleep) p.sleep = [stop](std::chrono::milliseconds d) { return base::sleep_or_stop(stop, d); };
}

}  // namespace

std::optional<platform::TopWindow> find_window_by_title(const std::vector<platform::TopWindow>& windows,
                                                        std::string_view text) {
    const std::string needle = unicode_lower(text);
    for (const auto& w : windows) {
        if (w.title.empty()) continue;
        if (unicode_lower(w.title).find(needle) == std::string::npos) continue;
        if (w.pid != 0) return w;
    }
    return std::nullopt;
}

void close_detector_loop(const CloseDetectorTask& task, DetectorPlatform p, std::stop_token stop) {
    if (!task.callback) return;
    fill_defaults(p, stop);
    const auto& id = task.file_id;
    const auto cancelled = [&] { return task.cancel && task.cancel->load(); };
    const auto log_cancelled = [&] { base::log::info(kCloseLogTarget, "[CLOSE] Detector cancelled for {}", id); };

    const auto delay = task.editor_pid ? 3s : 10s;
    base::log::info(kCloseLogTarget, "[CLOSE] Waiting {}s before starting close detection for {} (pid={})",
                    delay.count(), id, debug_pid(task.editor_pid));
    const auto started = p.now();
    std::optional<std::string> opening_name;
    std::optional<std::uint32_t> opening_pid;
    // An office suite marks the document it has open with an owner file and
    // removes it when it closes the document, while its process may well go
    // on serving other documents: once seen, its going away is what tells
    // that this document was closed.
    const auto owner_file = owner_file_of(task.path);
    bool owner_seen = false;
    const auto owner_present = [&] {
        const bool present = file_present(owner_file);
        owner_seen = owner_seen || present;
        return present;
    };
    while (p.now() - started < delay) {
        if (cancelled()) return log_cancelled();
        owner_present();
        if (!opening_name) {
            FileHolders h = restart_manager_probe(task.path, *p.holders);
            if (!h.names.empty()) {
                opening_name = h.names.front();
                opening_pid = h.pids.front();
            }
        }
        if (!p.sleep(kStartPoll)) return;
    }

    const std::string search = base::utf8_sanitize(task.path.filename().string());
    std::optional<std::uint32_t> pid = task.editor_pid ? task.editor_pid : opening_pid;
    bool title_seen = false;
    std::optional<std::string> last_reported;
    if (opening_name) {
        base::log::info(kCloseLogTarget, "[CLOSE] App detected for {} while opening: {}", id, *opening_name);
        task.callback(id, "app-detected", opening_name);
        last_reported = opening_name;
    }
    const auto editor_alive = [&] { return pid && p.processes->alive(*pid); };
    const auto search_windows = [&](std::string_view text) {
        return find_window_by_title(p.windows->visible_windows(), text);
    };

    // When the name was first seen empty, in the current run of absent checks.
    std::optional<decltype(p.now())> absent_since;
    const auto gone_for_good = [&] {
        if (!absent_since) absent_since = p.now();
        return p.now() - *absent_since >= kAbsentFor;
    };
    for (;;) {
        if (cancelled()) return log_cancelled();
        if (!p.sleep(kWatchInterval)) return;
        if (cancelled()) return log_cancelled();
        if (!file_present(task.path)) {
            if (!gone_for_good()) continue;
            base::log::info(kCloseLogTarget, "[CLOSE] File no longer exists for {}, stopping detector", id);
            return;
        }
        absent_since.reset();
        const bool owner_now = owner_present();
        const bool owner_released = owner_seen && !owner_now;

        FileHolders h = restart_manager_probe(task.path, *p.holders);
        if (!h.names.empty() && (!last_reported || h.names.front() != *last_reported)) {
            base::log::info(kCloseLogTarget, "[CLOSE] App detected for {}: {}", id, h.names.front());
            task.callback(id, "app-detected", h.names.front());
            last_reported = h.names.front();
        }
        if (h.in_use) {
            base::log::debug(kCloseLogTarget, "[CLOSE] File still in use (RM) for {}", id);
            continue;
        }
        if (!title_seen && !owner_released && editor_alive()) continue;

        if (auto w = search_windows(search)) {
            if (!title_seen)
                base::log::info(kCloseLogTarget, "[CLOSE] Re-detected via window title: \"{}\" (pid={})", w->title,
                                w->pid);
            pid = w->pid;
            title_seen = true;
            continue;
        }
        if (owner_released) {
            // Neither the owner file nor a window names the document any
            // more: closed, whatever the editor's process does, and another
            // window of the same application is not this document's.
            base::log::info(kCloseLogTarget, "[CLOSE] Owner file of {} removed and no window names it", id);
        } else if (title_seen) {
            if (editor_alive()) {
                base::log::debug(kCloseLogTarget,
                                 "[CLOSE] {} not in any window title but editor (pid={}) still alive — keeping "
                                 "session",
                                 id, debug_pid(pid));
                continue;
            }
        } else if (task.app_name && std::chrono::duration_cast<std::chrono::seconds>(p.now() - started).count() <=
                                        kAppNameWindowSeconds) {
            if (auto w = search_windows(*task.app_name)) {
                base::log::info(kCloseLogTarget, "[CLOSE] Initial re-detect via app name \"{}\": \"{}\" (pid={})",
                                *task.app_name, w->title, w->pid);
                pid = w->pid;
                title_seen = true;
                continue;
            }
        }

        // Grace period: the file looks closed; look again before believing it.
        const std::uint32_t checks = title_seen ? kGraceChecksAfterTitle : kGraceChecksOtherwise;
        base::log::info(kCloseLogTarget, "[CLOSE] File {} appears closed, grace: {} checks × {}s", id, checks,
                        std::chrono::duration_cast<std::chrono::seconds>(kGraceInterval).count());
        bool found_again = false;
        for (std::uint32_t check = 1; check <= checks;) {
            if (!p.sleep(kGraceInterval)) return;
            if (cancelled()) {
                base::log::info(kCloseLogTarget, "[CLOSE] Detector cancelled during grace period for {}", id);
                return;
            }
            if (!file_present(task.path)) {
                // A check that finds the name empty does not count as one of
                // the grace checks, unless the absence lasts.
                if (gone_for_good()) break;
                continue;
            }
            absent_since.reset();
            if (!owner_now && owner_present()) {
                base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: owner file back", check);
                found_again = true;
                break;
            }
            if (restart_manager_probe(task.path, *p.holders).in_use) {
                base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: file back in use", check);
                found_again = true;
                break;
            }
            if (auto w = search_windows(search)) {
                base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: found in \"{}\" (pid={})", check, w->title,
                                w->pid);
                pid = w->pid;
                title_seen = true;
                found_again = true;
                break;
            }
            ++check;
        }
        if (found_again) {
            base::log::info(kCloseLogTarget, "[CLOSE] File {} was reopened during grace period, continuing to watch",
                            id);
            continue;
        }
        if (task.saves_under_way && task.saves_under_way->load() > 0) {
            base::log::info(kCloseLogTarget,
                            "[CLOSE] File {} appears closed but a save is under way, continuing to watch", id);
            continue;
        }
        if (task.conflict_pending && task.conflict_pending->load()) {
            base::log::info(kCloseLogTarget, "[CLOSE] File {} appears closed but conflict pending, continuing to watch",
                            id);
            continue;
        }
        base::log::info(kCloseLogTarget, "[CLOSE] File {} confirmed closed after grace period", id);
        task.callback(id, "closed", std::nullopt);
        return;
    }
}

CloseDetectorHandle spawn_close_detector(base::TaskRuntime& runtime, const std::filesystem::path& path,
                                         std::string file_id, std::optional<std::uint32_t> editor_pid,
                                         std::optional<std::string> app_name, CloseDetectorCallback callback,
                                         std::shared_ptr<std::atomic<bool>> conflict_pending, DetectorPlatform platform,
                                         std::shared_ptr<const std::atomic<int>> saves_under_way) {
    auto cell = std::make_shared<std::atomic<bool>>(false);
    CloseDetectorTask task{path,
                           std::move(file_id),
                           editor_pid,
                           std::move(app_name),
                           cell,
                           std::move(callback),
                           std::move(conflict_pending),
                           std::move(saves_under_way)};
    runtime.spawn("close-detector", [task = std::move(task), platform = std::move(platform)](std::stop_token st) {
        close_detector_loop(task, platform, st);
    });
    return CloseDetectorHandle(std::move(cell));
}

}  // namespace kestro_vadu::watcher
