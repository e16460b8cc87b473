/*
 * Gathers signs that an application still has a document open. `probe_file_in_use` asks from the
 * most telling sign to the weakest, namely named holders, a refused open for writing and owner
 * files in the folder, and the first hit ends the search and is named in the result.
 * `document_owner_file_present` stands apart from that chain: it reads the one owner file
 * belonging to the document and accepts it only if time, user and host all fit. Failures to read a
 * folder or an owner file count as no sign.
 */
#include "watcher/in_use_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/file_changes.h"
#include "platform/local_user.h"

namespace kestro_vadu::watcher {

namespace {

using Prefix = bool (*)(std::string_view);

// One listing of the folder; unreadable entries and listings are passed over.
bool folder_has_entry(const std::filesystem::path& folder, Prefix matches) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened sets `ec`, so the loop never runs and the answer is false; an
    // error while advancing ends the listing the same way, without an exception.
    for (; !ec && it != end; it.increment(ec)) {
        if (matches(it->path().filename().string())) return true;
    }
    return false;
}

}  // namespace

// Looks at the prefix alone, so a match does not tell which document the owner file belongs to.
bool is_office_owner_name(std::string_view name) {
    return name.size() >= 2 && name.substr(0, 2) == "~$";
}

bool is_lock_owner_name(std::string_view name) {
    return name.size() >= 7 && name.substr(0, 7) == ".~lock.";
}

// "/work/report.odt" gives "/work/.~lock.report.odt#".
std::filesystem::path owner_file_of(const std::filesystem::path& document) {
    return document.parent_path() / (".~lock." + document.filename().string() + "#");
}

// `Doe\, Jane,jane,pc1,x;` splits into "Doe, Jane", "jane", "pc1" and "x", and yields jane on pc1.
// A missing ";" is accepted, and a backslash at the very end is kept as it is.
std::optional<OwnerFileHolder> parse_owner_file(std::string_view text) {
    // Fields end at "," and the record at ";"; a backslash keeps the
    // character after it ("Doe\, Jane").
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < text.size() && text[i] != ';'; ++i) {
        if (text[i] == ',') {
            fields.emplace_back();
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            fields.back() += text[++i];
        } else {
            fields.back() += text[i];
        }
    }
    // A fourth field proves that the comma after the host was read, so a host name cut short by a
    // half-written file is not taken.
    if (fields.size() < 4 || fields[1].empty() || fields[2].empty()) return std::nullopt;
    return OwnerFileHolder{std::move(fields[1]), std::move(fields[2])};
}

bool document_owner_file_present(const std::filesystem::path& document,
                                 std::optional<std::chrono::system_clock::time_point> since) {
    // FAT keeps file times to 2 s.
    constexpr auto kCoarseFileTime = std::chrono::seconds(2);
    // Owner files are a line; anything much longer is not one.
    constexpr std::size_t kMaxOwnerFile = 1024;
    // Not blocking on a pipe or a device put there under that name.
    const int fd = ::open(owner_file_of(document).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    std::string text(kMaxOwnerFile, '\0');
    ssize_t got = -1;
    // Type and time come from the opened descriptor, so they belong to the very file that is read.
    // If either call fails, `got` stays -1; an empty file reads 0 bytes and is turned down later
    // by `parse_owner_file`.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got < 0) return false;
    text.resize(static_cast<std::size_t>(got));
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Without a launch time the limit is the moment of boot, since no application running now can
    // have written the file earlier: at 12:00 after 3 hours up, it is 09:00.
    const auto not_before =
        since ? *since
              : std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(platform::time_since_boot());
    // With a launch at 10.9 s, a file written at 11.3 s may be stamped 10 s; 10 + 2 is not before
    // 10.9, so it still counts.
    if (written + kCoarseFileTime < not_before) return false;
    const auto holder = parse_owner_file(text);
    if (!holder || holder->user != platform::login_name()) return false;
    // Written as the short host name or a fully qualified one.
    const auto first_label = [](std::string_view host) { return base::ascii_lower(host.substr(0, host.find('.'))); };
    const std::string here = platform::host_name();
    return !here.empty() && first_label(holder->host) == first_label(here);
}

// Appends to both lists together, so equal indexes mean the same process. `in_use` is left to the
// caller.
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

// Records that are all nameless or our own leave no names, and are then treated like an empty
// scan: the exclusive open decides.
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
    // In use without names means that only the exclusive open was refused; that alone is not
    // reported here, and the weaker signs are asked instead.
    if (rm.in_use && !rm.names.empty()) return InUseProbe{std::move(rm.names), "in-use", true};
    if (probe.write_open_refused(path)) return InUseProbe{{}, "write-share", true};
    const auto folder = path.parent_path();
    // A bare file name has no parent path, so the owner-file search is skipped.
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
