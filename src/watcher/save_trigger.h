#pragma once
// The save watcher's timing rules, apart from its thread so that they can be
// driven with made-up times: the debounce after the last change, and the
// check of the file's last-write time after a gap in the loop (a computer
// that slept, or a thread that was held up).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestro_vadu::watcher {

// A file's last-write time as the file system reports it; compared for
// equality only.
using FileTime = std::int64_t;

class SaveTrigger {
public:
    using Time = std::chrono::nanoseconds;  // on a clock that runs while suspended
    using ReadTime = std::function<std::optional<FileTime>()>;

    static constexpr std::chrono::seconds kDebounce{2};
    static constexpr std::chrono::seconds kWakeGap{15};

    enum class Action {
        None,
        Debounced,        // the debounce ran out: start the save handler
        ModifiedInSleep,  // the file changed across a gap: start the save handler
    };

    SaveTrigger(Time start, std::optional<FileTime> remembered, std::chrono::nanoseconds debounce = kDebounce);

    // A change notice for the watched file.
    void on_change(Time now);

    // The end of one loop turn: logs what it decides and says whether a save
    // handler is to start. `read_time` is called only after a gap or when
    // the debounce ran out.
    Action end_turn(Time now, const ReadTime& read_time);

    // How long the loop may wait for notices before its next turn: until the
    // debounce of a pending change runs out, else `idle`.
    std::chrono::milliseconds next_wait(Time now, std::chrono::milliseconds idle) const;

    bool pending() const { return pending_.has_value(); }
    const std::optional<FileTime>& remembered() const { return remembered_; }

private:
    std::chrono::nanoseconds debounce_;
    Time previous_;
    std::optional<Time> pending_;
    std::optional<FileTime> remembered_;
};

}  // namespace kestro_vadu::watcher
