#pragma once
// Whether a working copy is held open, by which applications and by which
// sign: the holders of the file, an open that wants the file to itself, an
// open for writing, and the owner files office suites leave beside an open
// document. Synchronous; keeps no state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/holders.h"

namespace kestro_vadu::watcher {

inline constexpr const char* kRmLogTarget = "kestro_vadu_lib::watcher::close_detector::platform";

struct FileHolders {
    // Application names of the processes other than the agent that hold the
    // file, and their ids in the same order.
    std::vector<std::string> names;
    std::vector<std::uint32_t> pids;
    bool in_use = false;
};

struct InUseProbe {
    std::vector<std::string> holders;  // the names when the reason is "in-use"
    std::string reason;                // "in-use", "write-share", "owner-file" or "none"
    bool in_use = false;
};

// The holders of the file, with the exclusive open deciding when the scan
// names nobody but the agent.
FileHolders restart_manager_probe(const std::filesystem::path& path, platform::HolderProbe& probe);
FileHolders restart_manager_probe(const std::filesystem::path& path);

// Lists empty; in use when an open wanting the file to itself is refused.
FileHolders exclusive_open_probe(const std::filesystem::path& path, platform::HolderProbe& probe);
FileHolders exclusive_open_probe(const std::filesystem::path& path);

// Appends the holders that have a name and are not the agent itself; logs
// every record.
void collect_rm_processes(const std::vector<platform::FileHolder>& records, std::uint32_t own_pid, FileHolders& out);

// The three tests in order, the first that answers giving the reason.
InUseProbe probe_file_in_use(const std::filesystem::path& path, platform::HolderProbe& probe);
InUseProbe probe_file_in_use(const std::filesystem::path& path);

// Office owner-file names: beginning with "~$" or ".~lock." (bytes,
// case-sensitive).
bool is_office_owner_name(std::string_view name);
bool is_lock_owner_name(std::string_view name);

// The owner file an office suite writes beside a document while it has it
// open (".~lock.NAME#" in the document's folder) and removes when it closes
// the document.
std::filesystem::path owner_file_of(const std::filesystem::path& document);

// Who an owner file names as the document's holder: its text is
// "FULL NAME,USER,HOST,DATE,PROFILE;" (the full name may be empty). None
// for a text of another shape.
struct OwnerFileHolder {
    std::string user;
    std::string host;
};
std::optional<OwnerFileHolder> parse_owner_file(std::string_view text);

// Whether the document's own owner file marks it as open here: the one
// named for it, naming this user on this computer as its holder (a sync
// tool brings those of other computers along), and written no earlier than
// `since`, or without it than the computer's start (one from before is a
// dead office's), allowing for file times a couple of seconds coarse.
bool document_owner_file_present(const std::filesystem::path& document,
                                 std::optional<std::chrono::system_clock::time_point> since);

}  // namespace kestro_vadu::watcher
