#include "watcher/close_detector.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "retry_queue/retry_steps.h"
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

// The window names its process and its title holds the lower-cased text as
// a name of its own.
bool titled_with(const platform::TopWindow& w, const std::string& lowered_text) {
    return w.pid != 0 && !w.title.empty() && contains_as_name(unicode_lower(w.title), lowered_text);
}

std::string debug_pid(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

void fill_defaults(DetectorPlatform& p, std::stop_token stop) {
    if (!p.holders) p.holders = platform::system_holder_probe();
    if (!p.processes) p.processes = platform::system_process_probe();
    if (!p.windows) p.windows = platform::system_window_list();
    if (!p.now) p.now = [] { return Clock::now(); };
    if (!p.sleep) p.sleep = [stop](std::chrono::milliseconds d) { return base::sleep_or_stop(stop, d); };
}

// An office suite marks each document it has open with an owner file and
// removes it when it closes the document, while its process may well go on
// serving other documents: the owner file going is then what tells that
// this document was closed. Only the document's own owner file counts
// (named for it, naming this user here, written since the launch), and
// only once it lay there while the editor held the document or showed it
// in a window: another program's look at the copy, or a file planted by a
// sync tool, says nothing of the editor's document. Either sign will do,
// since an office serving several documents may take hold of one late,
// when its window and owner file are long there, or let it go before a
// holder scan ever saw it held.
class OwnerFileRule {
public:
    OwnerFileRule(std::filesystem::path document, std::optional<std::chrono::system_clock::time_point> since)
        : document_(std::move(document)), since_(since) {}

    // One look at the owner file; `editor_has_it` (asked only while the
    // owner file still needs backing) tells whether the editor holds or
    // shows the document now.
    template <class EditorHasIt>
    void look(EditorHasIt&& editor_has_it) {
        present_ = document_owner_file_present(document_, since_);
        backed_ = backed_ || (present_ && editor_has_it());
    }
    // The owner file that marked the document as held is gone.
    bool released() const { return backed_ && !present_; }

private:
    std::filesystem::path document_;
    std::optional<std::chrono::system_clock::time_point> since_;
    bool present_ = false;
    bool backed_ = false;
};

// The start delay, the watch and the grace period of one detector, each
// sign it reads a rule of its own.
class Detector {
public:
    Detector(const CloseDetectorTask& task, DetectorPlatform& platform)
        : task_(task),
          p_(platform),
          id_(task.file_id),
          search_(base::utf8_sanitize(task.path.filename().string())),
          owner_(task.path, task.launched) {}

    void run() {
        if (!start_delay()) return;
        for (;;) {
            const Turn turn = watch_turn();
            if (turn == Turn::Ended) return;
            if (turn == Turn::Open) continue;
            if (turn == Turn::LooksClosed) {
                const Grace grace = grace_period();
                if (grace == Grace::Ended) return;
                if (grace == Grace::FoundAgain) {
                    base::log::info(kCloseLogTarget,
                                    "[CLOSE] File {} was reopened during grace period, continuing to watch", id_);
                    continue;
                }
            }
            if (save_under_way()) {
                base::log::info(kCloseLogTarget,
                                "[CLOSE] File {} appears closed but a save is under way, continuing to watch", id_);
                continue;
            }
            if (conflict_pending()) {
                base::log::info(kCloseLogTarget,
                                "[CLOSE] File {} appears closed but conflict pending, continuing to watch", id_);
                continue;
            }
            if (turn == Turn::Gone)
                base::log::info(kCloseLogTarget, "[CLOSE] File no longer exists for {}, reporting it closed", id_);
            else
                base::log::info(kCloseLogTarget, "[CLOSE] File {} confirmed closed after grace period", id_);
            task_.callback(id_, "closed", std::nullopt);
            return;
        }
    }

private:
    enum class Turn {
        Open,         // a sign of use, or a copy missing for a moment
        LooksClosed,  // no sign: the grace period decides
        Gone,         // the copy stayed away: closed without a grace period
        Ended,        // cancelled or stopped
    };
    enum class Grace { FoundAgain, Passed, Ended };

    bool cancelled() const { return task_.cancel && task_.cancel->load(); }
    bool conflict_pending() const { return task_.conflict_pending && task_.conflict_pending->load(); }
    bool save_under_way() const { return task_.saves_under_way && task_.saves_under_way->load() > 0; }
    void log_cancelled() const { base::log::info(kCloseLogTarget, "[CLOSE] Detector cancelled for {}", id_); }

    // Until the editor has had the time to take hold of the file: notes the
    // first holder the scan names. False when the detector ends.
    bool start_delay() {
        const auto delay = task_.editor_pid ? 3s : 10s;
        base::log::info(kCloseLogTarget, "[CLOSE] Waiting {}s before starting close detection for {} (pid={})",
                        delay.count(), id_, debug_pid(task_.editor_pid));
        started_ = p_.now();
        while (p_.now() - started_ < delay) {
            if (cancelled()) {
                log_cancelled();
                return false;
            }
            if (!opening_name_) {
                FileHolders h = restart_manager_probe(task_.path, *p_.holders);
                if (!h.names.empty()) {
                    opening_name_ = h.names.front();
                    opening_pid_ = h.pids.front();
                }
            }
            owner_.look([&] { return opening_name_.has_value() || shown_by_the_editor(); });
            if (!p_.sleep(kStartPoll)) return false;
        }
        pid_ = task_.editor_pid ? task_.editor_pid : opening_pid_;
        if (opening_name_) {
            base::log::info(kCloseLogTarget, "[CLOSE] App detected for {} while opening: {}", id_, *opening_name_);
            task_.callback(id_, "app-detected", opening_name_);
            last_reported_ = opening_name_;
        }
        return true;
    }

    // One turn of the watch, the signs in order.
    Turn watch_turn() {
        if (cancelled() || !p_.sleep(kWatchInterval) || cancelled()) {
            if (cancelled()) log_cancelled();
            return Turn::Ended;
        }
        switch (look_at_copy()) {
            case Copy::Gone:
                return Turn::Gone;
            case Copy::MissingForNow:
                return Turn::Open;
            case Copy::Present:
                break;
        }
        const FileHolders holders = held_by_an_application();
        owner_.look([&] { return held_by_the_editor(holders) || shown_by_the_editor(); });
        if (holders.in_use) {
            base::log::debug(kCloseLogTarget, "[CLOSE] File still in use (RM) for {}", id_);
            return Turn::Open;
        }
        if (!title_seen_ && !owner_.released() && editor_alive()) return Turn::Open;
        if (window_names_document()) return Turn::Open;
        if (owner_.released()) {
            // Neither the owner file nor a holder nor a window names the
            // document any more: the editor's process running on (for its
            // other documents) keeps nothing, and another window of the
            // same application is not this document's.
            base::log::info(kCloseLogTarget, "[CLOSE] Owner file of {} removed and no window names it", id_);
            return Turn::LooksClosed;
        }
        if (title_seen_) {
            if (!editor_alive()) return Turn::LooksClosed;
            base::log::debug(kCloseLogTarget,
                             "[CLOSE] {} not in any window title but editor (pid={}) still alive — keeping session",
                             id_, debug_pid(pid_));
            return Turn::Open;
        }
        return application_window_while_opening() ? Turn::Open : Turn::LooksClosed;
    }

    // The file looks closed; look again before believing it: for several
    // checks once a title or an owner file showed the document, since both
    // can be away a moment while it stays open (a save, a reload).
    Grace grace_period() {
        const bool owner_released = owner_.released();
        const std::uint32_t checks = title_seen_ || owner_released ? kGraceChecksAfterTitle : kGraceChecksOtherwise;
        base::log::info(kCloseLogTarget, "[CLOSE] File {} appears closed, grace: {} checks × {}s", id_, checks,
                        std::chrono::duration_cast<std::chrono::seconds>(kGraceInterval).count());
        for (std::uint32_t check = 1; check <= checks;) {
            if (!p_.sleep(kGraceInterval)) return Grace::Ended;
            if (cancelled()) {
                base::log::info(kCloseLogTarget, "[CLOSE] Detector cancelled during grace period for {}", id_);
                return Grace::Ended;
            }
            // A check that finds the name empty does not count as one of the
            // grace checks, unless the absence lasts.
            const Copy copy = look_at_copy();
            if (copy == Copy::Gone) return Grace::Passed;
            if (copy == Copy::MissingForNow) continue;
            if (owner_released) {
                owner_.look([] { return false; });
                if (!owner_.released()) {
                    base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: owner file back", check);
                    return Grace::FoundAgain;
                }
            }
            if (restart_manager_probe(task_.path, *p_.holders).in_use) {
                base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: file back in use", check);
                return Grace::FoundAgain;
            }
            if (auto w = search_windows(search_)) {
                base::log::info(kCloseLogTarget, "[CLOSE] Grace check {}: found in \"{}\" (pid={})", check, w->title,
                                w->pid);
                pid_ = w->pid;
                title_seen_ = true;
                return Grace::FoundAgain;
            }
            ++check;
        }
        return Grace::Passed;
    }

    // The copy's rule: a look that finds the name empty is no sign either
    // way (a save by rename) until the absence lasts; one that finds it
    // starts the absence anew.
    enum class Copy { Present, MissingForNow, Gone };
    Copy look_at_copy() {
        const bool present = retry_queue::local_copy_exists(task_.path);
        if (absence_.gone_for_good(present, p_.now())) return Copy::Gone;
        return present ? Copy::Present : Copy::MissingForNow;
    }

    // The holders' rule: an application holds the file (its name reported
    // once when it changes), or an open that wants the file to itself is
    // refused (`in_use`).
    FileHolders held_by_an_application() {
        FileHolders h = restart_manager_probe(task_.path, *p_.holders);
        if (!h.names.empty() && (!last_reported_ || h.names.front() != *last_reported_)) {
            base::log::info(kCloseLogTarget, "[CLOSE] App detected for {}: {}", id_, h.names.front());
            task_.callback(id_, "app-detected", h.names.front());
            last_reported_ = h.names.front();
        }
        return h;
    }

    // Whether a process is the editor's: the one launched or believed to be
    // the editor, the one that held the file while it opened, or one with
    // the name of the application launched or of that holder (an office's
    // launcher hands the document to an office process it did not start,
    // which runs on for other documents).
    bool is_the_editor(std::uint32_t pid, const std::string& name) const {
        if ((task_.editor_pid && pid == *task_.editor_pid) || (pid_ && pid == *pid_) ||
            (opening_pid_ && pid == *opening_pid_))
            return true;
        if (name.empty()) return false;
        return (opening_name_ && name == *opening_name_) || (task_.app_name && name == *task_.app_name);
    }

    // The holders include the editor.
    bool held_by_the_editor(const FileHolders& h) const {
        for (std::size_t i = 0; i < h.pids.size(); ++i)
            if (is_the_editor(h.pids[i], h.names[i])) return true;
        return false;
    }

    // A window of the editor names the document (a window of another
    // program with the document's name in its title is no sign of the
    // editor's).
    bool shown_by_the_editor() const {
        const std::string needle = unicode_lower(search_);
        for (const auto& w : p_.windows->visible_windows()) {
            if (!titled_with(w, needle)) continue;
            if (is_the_editor(w.pid, {}) || is_the_editor(w.pid, p_.holders->application_name(w.pid))) return true;
        }
        return false;
    }

    // The editor's rule: its process runs.
    bool editor_alive() const { return pid_ && p_.processes->alive(*pid_); }

    // The title rule: a window names the document.
    bool window_names_document() {
        auto w = search_windows(search_);
        if (!w) return false;
        if (!title_seen_)
            base::log::info(kCloseLogTarget, "[CLOSE] Re-detected via window title: \"{}\" (pid={})", w->title, w->pid);
        pid_ = w->pid;
        title_seen_ = true;
        return true;
    }

    // While the document opens, its window may carry only the application's
    // name.
    bool application_window_while_opening() {
        if (!task_.app_name ||
            std::chrono::duration_cast<std::chrono::seconds>(p_.now() - started_).count() > kAppNameWindowSeconds)
            return false;
        auto w = search_windows(*task_.app_name);
        if (!w) return false;
        base::log::info(kCloseLogTarget, "[CLOSE] Initial re-detect via app name \"{}\": \"{}\" (pid={})",
                        *task_.app_name, w->title, w->pid);
        pid_ = w->pid;
        title_seen_ = true;
        return true;
    }

    std::optional<platform::TopWindow> search_windows(std::string_view text) const {
        return find_window_by_title(p_.windows->visible_windows(), text);
    }

    const CloseDetectorTask& task_;
    DetectorPlatform& p_;
    const std::string& id_;
    const std::string search_;
    Clock::time_point started_;
    // The first holder named while the document opened.
    std::optional<std::string> opening_name_;
    std::optional<std::uint32_t> opening_pid_;
    // The process the detector believes to be the editor's.
    std::optional<std::uint32_t> pid_;
    // The document's name, or while it opened the application's, was seen
    // in a window title.
    bool title_seen_ = false;
    std::optional<std::string> last_reported_;
    OwnerFileRule owner_;
    retry_queue::CopyAbsence absence_;
};

}  // namespace

std::optional<platform::TopWindow> find_window_by_title(const std::vector<platform::TopWindow>& windows,
                                                        std::string_view text) {
    const std::string needle = unicode_lower(text);
    for (const auto& w : windows)
        if (titled_with(w, needle)) return w;
    return std::nullopt;
}

void close_detector_loop(const CloseDetectorTask& task, DetectorPlatform p, std::stop_token stop) {
    if (!task.callback) return;
    fill_defaults(p, stop);
    Detector(task, p).run();
}

CloseDetectorHandle spawn_close_detector(base::TaskRuntime& runtime, const std::filesystem::path& path,
                                         std::string file_id, std::optional<std::uint32_t> editor_pid,
                                         std::optional<std::string> app_name, CloseDetectorCallback callback,
                                         std::shared_ptr<std::atomic<bool>> conflict_pending,
                                         std::optional<std::chrono::system_clock::time_point> launched,
                                         DetectorPlatform platform,
                                         std::shared_ptr<const std::atomic<int>> saves_under_way) {
    auto cell = std::make_shared<std::atomic<bool>>(false);
    CloseDetectorTask task{path,
                           std::move(file_id),
                           editor_pid,
                           std::move(app_name),
                           cell,
                           std::move(callback),
                           std::move(conflict_pending),
                           launched,
                           std::move(saves_under_way)};
    runtime.spawn("close-detector", [task = std::move(task), platform = std::move(platform)](std::stop_token st) {
        close_detector_loop(task, platform, st);
    });
    return CloseDetectorHandle(std::move(cell));
}

}  // namespace kestro_vadu::watcher
