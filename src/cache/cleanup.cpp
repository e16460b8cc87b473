#include "cache/cleanup.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cache/cache_folders.h"
#include "cache/data_dir.h"
#include "cache/file_io.h"
#include "cache/registry.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Folders of the data folder that other parts of the agent keep; never taken
// for host folders.
constexpr std::string_view kReservedFolders[] = {"backups", "updates", "dumps", "logs", "temp"};

bool is_reserved(const fs::path& name) {
    const std::string lower = base::ascii_lower(name.string());
    for (auto r : kReservedFolders)
        if (lower == r) return true;
    return false;
}

std::optional<system_clock::time_point> last_write(const fs::path& p, bool follow_links) {
    struct stat st {};
    if ((follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

bool older_than(system_clock::time_point now, std::optional<system_clock::time_point> t, std::chrono::seconds age) {
    return t && now - *t > age;
}

bool is_referenced(const fs::path& folder, const std::vector<fs::path>& referenced) {
    for (const auto& r : referenced)
        if (same_path(folder, r)) return true;
    return false;
}

// The folders in use: those of the registry's working copies, then those of
// the stale sessions. None when the registry cannot be loaded.
std::optional<std::vector<fs::path>> referenced_folders(std::span<const fs::path> stale, const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    std::vector<fs::path> out;
    for (const auto& [key, entry] : *reg)
        if (entry.local_path) out.push_back(fs::path(*entry.local_path).parent_path());
    for (const auto& p : stale) out.push_back(p.parent_path());
    return out;
}

// Entries of a folder in listing order; unreadable entries are left out.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::error_code& ec) {
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    ec.clear();
    return out;
}

// Cleans one host folder; returns the number of file-id folders removed.
std::size_t clean_host_folder(const fs::path& host_folder, system_clock::time_point now,
                              const std::vector<fs::path>& referenced) {
    std::size_t removed = 0;
    bool in_use = false;
    std::error_code ec;
    if (auto entries = list_folder(host_folder, ec)) {
        for (const auto& entry : *entries) {
            // Only real folders are cache folders; a link is kept and counts
            // as something in use, so nothing outside is ever removed.
            if (!is_real_directory(entry) || !older_than_a_week(now, entry)) {
                in_use = true;
                continue;
            }
            if (is_referenced(entry, referenced)) {
                in_use = true;
                continue;
            }
            std::error_code rec;
            fs::remove_all(entry, rec);
            if (rec) {
                base::log::error(kLogTarget, "[CACHE] Failed to remove orphaned cache {}: {}", entry.string(),
                                 rec.message());
                in_use = true;
            } else {
                ++removed;
            }
        }
    }
    if (!in_use && older_than_a_week(now, host_folder)) {
        std::error_code rec;
        fs::remove_all(host_folder, rec);
    }
    return removed;
}

// Deletes set-aside copies older than 30 days and the folders they leave
// empty; returns the number of copies deleted. Failures here are silent.
std::size_t clean_set_aside_copies(const fs::path& backups, system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    if (!is_real_directory(backups)) return 0;
    auto hosts = list_folder(backups, ec);
    if (!hosts) return 0;
    for (const auto& host : *hosts) {
        if (!is_real_directory(host)) continue;
        auto ids = list_folder(host, ec);
        if (!ids) continue;
        for (const auto& id : *ids) {
            if (!is_real_directory(id)) continue;
            auto copies = list_folder(id, ec);
            if (!copies) continue;
            for (const auto& copy : *copies) {
                // unlink removes a file or a link, never a folder.
                if (older_than(now, last_write(copy, false), kSetAsideMaxAge) && ::unlink(copy.c_str()) == 0) ++removed;
            }
            ::rmdir(id.c_str());
        }
        ::rmdir(host.c_str());
    }
    return removed;
}

}  // namespace

bool older_than_a_week(system_clock::time_point now, const fs::path& path) {
    return older_than(now, last_write(path, true), kCacheFolderMaxAge);
}

void startup_cleanup(std::span<const fs::path> stale_local_paths, const base::Clock& clock) {
    auto usable = data_dir();
    if (!usable) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read cache directory {}: {}", resolve_data_dir().string(),
                        usable.error().text);
        return;
    }
    const fs::path data = std::move(*usable);
    std::error_code ec;
    auto entries = list_folder(data, ec);
    if (!entries) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read cache directory {}: {}", data.string(), ec.message());
        return;
    }
    auto referenced = referenced_folders(stale_local_paths, clock);
    if (!referenced) return;
    if (registry_set_aside_this_run(data)) {
        // Unsent edits may lie in any cache folder the lost registry named.
        base::log::warn(kLogTarget,
                        "[CACHE] Startup cleanup skipped: the session registry was set aside, its cache folders are "
                        "kept");
        return;
    }

    const auto now = clock.now();
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        // A link in the data folder is never taken for a host folder: what it
        // points to is not ours to clean.
        if (!is_real_directory(entry)) continue;
        if (is_reserved(entry.filename())) continue;
        removed += clean_host_folder(entry, now, *referenced);
    }
    if (removed > 0) base::log::info(kLogTarget, "[CACHE] Startup cleanup: removed {} orphaned entries", removed);

    const std::size_t expired = clean_set_aside_copies(data / kBackupsFolderName, clock.now());
    if (expired > 0)
        base::log::info(kLogTarget, "[CACHE] Startup cleanup: removed {} expired set-aside copies", expired);
}

}  // namespace kestro_vadu::cache
