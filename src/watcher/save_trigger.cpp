/*
 * Turns change notices and loop timing into the decision whether a save handler starts. A notice
 * only moves the pending time; end_turn acts on it once the debounce has passed, and after a long
 * gap it compares the file's write time with the remembered one instead. Both paths update the
 * remembered time and clear the pending change, so one save is reported once.
 */
#include "watcher/save_trigger.h"

#include <algorithm>

#include "base/log.h"
#include "watcher/file_watcher.h"

namespace kestro_vadu::watcher {

SaveTrigger::SaveTrigger(Time start, std::optional<FileTime> remembered, std::chrono::nanoseconds debounce)
    : debounce_(debounce), previous_(start), remembered_(remembered) {}

void SaveTrigger::on_change(Time now) {
    pending_ = now;
}

std::chrono::milliseconds SaveTrigger::next_wait(Time now, std::chrono::milliseconds idle) const {
    if (!pending_) return idle;
    const auto left = *pending_ + debounce_ - now;
    if (left <= std::chrono::nanoseconds(0)) return std::chrono::milliseconds(0);
    // Rounded up, so 1.5 ms left becomes a 2 ms wait and the loop does not wake just short of the
    // deadline.
    return std::min(idle, std::chrono::ceil<std::chrono::milliseconds>(left));
}

SaveTrigger::Action SaveTrigger::end_turn(Time now, const ReadTime& read_time) {
    const auto gap = now > previous_ ? now - previous_ : std::chrono::nanoseconds(0);
    previous_ = now;
    if (gap > kWakeGap) {
        base::log::info(kWatcherLogTarget, "[WATCHER] System wake detected, checking file state");
        const auto t = read_time();
        // An unreadable or unchanged time falls through, so a pending change can still fire below.
        if (t && (!remembered_ || *t != *remembered_)) {
            base::log::info(kWatcherLogTarget, "[WATCHER] File modified during sleep, syncing");
            remembered_ = t;
            pending_.reset();
            return Action::ModifiedInSleep;
        }
    }
    if (pending_ && now - *pending_ >= debounce_) {
        base::log::debug(kWatcherLogTarget, "[WATCHER] Debounce elapsed, triggering sync");
        remembered_ = read_time();
        pending_.reset();
        return Action::Debounced;
    }
    return Action::None;
}

}  // namespace kestro_vadu::watcher
