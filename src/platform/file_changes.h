#pragma once
// Change notices for the entries of a folder, and the clock that tells a
// sleeping computer from a busy one.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::platform {

enum class ChangeKind {
    Created,
    // Content, attributes or name; both sides of a rename are reported as
    // modifications.
    Modified,
    Removed,
    Accessed,
    Other,
    // Notices were lost: any entry of the folder may have changed.
    Overflow,
};

struct ChangeEvent {
    ChangeKind kind = ChangeKind::Other;
    std::vector<std::filesystem::path> paths;  // empty for Overflow
};

class DirectoryWatcher {
public:
    virtual ~DirectoryWatcher() = default;

    // Watches the folder's own entries (not recursive). Error: the system's
    // text.
    virtual base::Result<void> watch(const std::filesystem::path& folder) = 0;

    // Waits up to `timeout` for notices and returns those that arrived (none
    // after a timeout or a `wake`); none at all (nullopt) once the watcher
    // can no longer deliver notices.
    virtual std::optional<std::vector<ChangeEvent>> wait(std::chrono::milliseconds timeout) = 0;

    // Ends the current wait at once, or the next one when none runs.
    virtual void wake() = 0;
};

// Error: the system's text.
base::Result<std::unique_ptr<DirectoryWatcher>> create_directory_watcher();

// Time since boot including time suspended (CLOCK_BOOTTIME); the monotonic
// clock stops while the computer sleeps, this one does not.
std::chrono::nanoseconds time_since_boot();

}  // namespace kestro_vadu::platform
