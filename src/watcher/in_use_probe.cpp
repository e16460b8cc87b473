#include "watcher/in_use_probe.h"

#include <system_error>

#include "base/log.h"

namespace kestro_vadu::watcher {

namespace {

using Prefix = bool (*)(std::string_view);

// One listing of the folder; unreadable entries and listings are passed over.
bool folder_has_entry(const std::filesystem::path& folder, Prefix matches) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (matches(it->path().filename().string())) return true;
    }
    return false;
}

}  // namespace

bool is_office_owner_name(std::string_view name) {
    return name.size() >= 2 && name.substr(0, 2) == "~$";
}

bool is_lock_owner_name(std::string_view name) {
    return name.size() >= 7 && name.substr(0, 7) == ".~lock.";
}

std::filesystem::path owner_file_of(const std::filesystem::path& document) {
    return document.parent_path() / (".~lock." + document.filename().string() + "#");
}

void collect_rm_processes(const std::vector<platform::FileHolder>& records, std::uint32_t own_pid, FileHolders& out) {
    for (const auto& r : records) {
        base::log::debug(kRmLogTarget, "[RM] Process: pid={} name={}", r.pid, r.name);
        if (r.name.empty() || r.pid == own_pid) continue;
        out.names.push_back(r.name);
        out.pids.push_back(r.pid);
    }
}

FileHolders exclusive_open_probe(const std::filesystem::path& path, platform::HolderProbe& probe) {
    FileHolders r;
    r.in_use = probe.exclusive_open_refused(path);
    return r;
}

FileHolders exclusive_open_probe(const std::filesystem::path& path) {
    return exclusive_open_probe(path, *platform::system_holder_probe());
}

FileHolders restart_manager_probe(const std::filesystem::path& path, platform::HolderProbe& probe) {
    const auto records = probe.holders(path);
    base::log::debug(kRmLogTarget, "[RM] Holder scan: count={}", records.size());
    if (records.empty()) {
        FileHolders r = exclusive_open_probe(path, probe);
        if (r.in_use) base::log::debug(kRmLogTarget, "[RM] RM says free but exclusive open says in-use");
        return r;
    }
    FileHolders r;
    collect_rm_processes(records, probe.self_pid(), r);
    if (!r.names.empty()) {
        r.in_use = true;
        return r;
    }
    return exclusive_open_probe(path, probe);
}

FileHolders restart_manager_probe(const std::filesystem::path& path) {
    return restart_manager_probe(path, *platform::system_holder_probe());
}

InUseProbe probe_file_in_use(const std::filesystem::path& path, platform::HolderProbe& probe) {
    FileHolders rm = restart_manager_probe(path, probe);
    if (rm.in_use && !rm.names.empty()) return InUseProbe{std::move(rm.names), "in-use", true};
    if (probe.write_open_refused(path)) return InUseProbe{{}, "write-share", true};
    const auto folder = path.parent_path();
    if (!folder.empty()) {
        if (folder_has_entry(folder, is_office_owner_name)) return InUseProbe{{}, "owner-file", true};
        if (folder_has_entry(folder, is_lock_owner_name)) return InUseProbe{{}, "owner-file", true};
    }
    return InUseProbe{{}, "none", false};
}

InUseProbe probe_file_in_use(const std::filesystem::path& path) {
    return probe_file_in_use(path, *platform::system_holder_probe());
}

}  // namespace kestro_vadu::watcher
