#pragma once
// Who holds a file: the processes with an open descriptor on it and the locks
// taken on it. The path is resolved to its device and inode at every call,
// because editors that save by renaming a new file over the old one change
// the inode under the same name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro_vadu::platform {

struct FileHolder {
    std::uint32_t pid = 0;
    // The application's name: the Name of the desktop entry the process was
    // launched from, else its executable's file name; control characters
    // removed. Empty when neither can be read.
    std::string name;
    // The descriptor was opened for writing.
    bool writing = false;
};

class HolderProbe {
public:
    virtual ~HolderProbe() = default;

    // Every process (this one included) that holds the file as the path
    // names it now, in ascending pid order; empty when the path does not
    // exist. Processes whose descriptors cannot be read are missing here;
    // the lock tests below still see their locks.
    virtual std::vector<FileHolder> holders(const std::filesystem::path& path) = 0;

    // An open that wants the file to itself would be refused: the file is
    // missing or unreadable, or another process holds a lock on it.
    virtual bool exclusive_open_refused(const std::filesystem::path& path) = 0;

    // An open for writing that lets others only read would be refused: the
    // file is missing or not writable, or another process has it open for
    // writing or holds a write lock on it.
    virtual bool write_open_refused(const std::filesystem::path& path) = 0;

    // The application's name of a running process, as `holders` names its
    // holders; empty when it cannot be read (gone, another user's).
    virtual std::string application_name(std::uint32_t pid) = 0;

    // The agent's own process id.
    virtual std::uint32_t self_pid() const = 0;
};

// The /proc scan. One scan of every process's descriptors serves every call
// made within `snapshot_max_age` of it, so that many sessions probed each
// second cost one scan.
std::shared_ptr<HolderProbe> make_system_holder_probe(
    std::chrono::milliseconds snapshot_max_age = std::chrono::milliseconds(500));

// The agent's one probe (made on first use).
std::shared_ptr<HolderProbe> system_holder_probe();

// ---- rules of the Linux probe, exposed for tests --------------------------

// One line of /proc/locks.
struct LockRecord {
    std::int64_t pid = 0;  // -1 for open-file-description locks
    bool write = false;
    bool waiting = false;  // a process blocked waiting for the lock ("->")
    std::uint32_t major = 0, minor = 0;
    std::uint64_t inode = 0;
};
// "1: POSIX  ADVISORY  WRITE 14869 fe:00:10953219 0 EOF"; none for lines of
// another shape.
std::optional<LockRecord> parse_lock_line(std::string_view line);

// Whether a /proc/PID/fdinfo/FD text ("pos:\t0\nflags:\t0100002\n...")
// shows a descriptor opened for writing; false when it has no octal flags.
bool fdinfo_open_for_writing(std::string_view fdinfo);

// The value of a variable in a /proc/PID/environ block ("NAME=value" entries,
// each ended by a NUL); none when no entry has that name.
std::optional<std::string> environ_value(std::string_view environ, std::string_view name);

// The parent's process id in a /proc/PID/stat text; none when the text has
// no such field.
std::optional<std::uint32_t> stat_parent_pid(std::string_view stat);

// The Name of the [Desktop Entry] group of a desktop file (the unlocalised
// key, its escapes decoded); none when absent or empty.
std::optional<std::string> desktop_entry_name(std::string_view contents);

// An application name fit to be logged, shown or sent: invalid UTF-8
// replaced, control characters removed.
std::string clean_application_name(std::string_view name);

}  // namespace kestro_vadu::platform
