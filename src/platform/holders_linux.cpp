// Holders of a file from /proc: each process's open descriptors (compared
// by device and inode), their open flags in fdinfo, the process's
// environment and executable for its name, and /proc/locks, which also shows
// the locks of processes whose descriptors this user cannot read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "platform/holders.h"

namespace kestro_vadu::platform {

namespace {

struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^ k.dev);
    }
};

struct OpenFd {
    std::uint32_t pid;
    int fd;
};

// Every regular file open in some process at one moment.
struct Snapshot {
    std::chrono::steady_clock::time_point taken;
    std::unordered_multimap<FileKey, OpenFd, FileKeyHash> open;
};

bool parse_uint(std::string_view s, std::uint32_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// At most `limit` bytes of a regular file. Other processes name some of
// these files (the desktop file in their environment): a FIFO there would
// block the open and a device would be read without end, so the open never
// waits and anything but a regular file is left unread.
std::string read_small_file(const std::string& path, std::size_t limit = 1 << 20) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[8192];
        while (out.size() < limit) {
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// Calls `found` with every regular file the process has open.
template <class F>
void scan_process(int proc_fd, std::uint32_t pid, const char* pid_name, F&& found) {
    char rel[300];
    std::snprintf(rel, sizeof rel, "%s/fd", pid_name);
    int dir_fd = ::openat(proc_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;  // gone, or another user's process
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // Follows the descriptor's link to the open file itself.
        if (::fstatat(dir_fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        std::uint32_t fd = 0;
        if (!parse_uint(e->d_name, fd)) continue;
        found(FileKey{st.st_dev, st.st_ino}, OpenFd{pid, static_cast<int>(fd)});
    }
    ::closedir(dir);
}

// The descriptors of these processes that are open on the file.
std::vector<OpenFd> scan_processes(const std::vector<std::uint32_t>& pids, const FileKey& key) {
    std::vector<OpenFd> out;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    for (std::uint32_t pid : pids) {
        const std::string name = std::to_string(pid);
        scan_process(proc_fd, pid, name.c_str(), [&](const FileKey& k, const OpenFd& f) {
            if (k == key) out.push_back(f);
        });
    }
    ::close(proc_fd);
    return out;
}

Snapshot take_snapshot() {
    Snapshot snap;
    snap.taken = std::chrono::steady_clock::now();
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return snap;
    DIR* proc = ::fdopendir(::dup(proc_fd));
    if (!proc) {
        ::close(proc_fd);
        return snap;
    }
    while (dirent* e = ::readdir(proc)) {
        std::uint32_t pid = 0;
        if (!parse_uint(e->d_name, pid)) continue;
        scan_process(proc_fd, pid, e->d_name, [&snap](const FileKey& k, const OpenFd& f) { snap.open.emplace(k, f); });
    }
    ::closedir(proc);
    ::close(proc_fd);
    return snap;
}

// The process still has the descriptor open on that file.
bool still_open_on(const OpenFd& f, const FileKey& key) {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(f.pid) + "/fd/" + std::to_string(f.fd);
    return ::stat(link.c_str(), &st) == 0 && FileKey{st.st_dev, st.st_ino} == key;
}

bool fd_open_for_writing(std::uint32_t pid, int fd) {
    return fdinfo_open_for_writing(read_small_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
    return stat_parent_pid(read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096));
}

// The desktop entry GIO launched this process from. The variable is
// inherited by everything the application starts, so it names the process
// GIO launched and that process's own children (a launcher script's real
// program), not a shell started from a terminal launched that way.
std::optional<std::string> launched_entry_name(std::uint32_t pid) {
    const std::string environ = read_small_file("/proc/" + std::to_string(pid) + "/environ");
    auto file = environ_value(environ, "GIO_LAUNCHED_DESKTOP_FILE");
    if (!file || file->empty()) return std::nullopt;
    if (auto launched = environ_value(environ, "GIO_LAUNCHED_DESKTOP_FILE_PID")) {
        std::uint32_t lp = 0;
        if (parse_uint(*launched, lp) && lp != pid && parent_pid(pid) != lp) return std::nullopt;
    }
    return desktop_entry_name(read_small_file(*file, 256 * 1024));
}

std::string executable_name(std::uint32_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string_view path(target, static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
            path.remove_suffix(deleted.size());
        std::size_t slash = path.rfind('/');
        return clean_application_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    std::string comm = read_small_file("/proc/" + std::to_string(pid) + "/comm", 256);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return clean_application_name(comm);
}

std::string application_name(std::uint32_t pid) {
    if (auto entry = launched_entry_name(pid)) return *entry;
    return executable_name(pid);
}

std::vector<LockRecord> read_locks() {
    std::vector<LockRecord> out;
    const std::string text = read_small_file("/proc/locks", 16 << 20);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        if (auto r = parse_lock_line(std::string_view(text).substr(pos, nl - pos))) out.push_back(*r);
        pos = nl + 1;
    }
    return out;
}

class ProcHolderProbe final : public HolderProbe {
public:
    explicit ProcHolderProbe(std::chrono::milliseconds max_age) : max_age_(max_age) {}

    std::vector<FileHolder> holders(const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        std::vector<OpenFd> fds = open_fds(FileKey{st.st_dev, st.st_ino});
        std::sort(fds.begin(), fds.end(),
                  [](const OpenFd& a, const OpenFd& b) { return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd; });
        std::vector<FileHolder> out;
        for (const OpenFd& f : fds) {
            bool writing = fd_open_for_writing(f.pid, f.fd);
            if (!out.empty() && out.back().pid == f.pid) {
                out.back().writing = out.back().writing || writing;
                continue;
            }
            out.push_back(FileHolder{f.pid, application_name(f.pid), writing});
        }
        return out;
    }

    bool exclusive_open_refused(const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) return true;
        return locked_by_other(st, /*write_only=*/false);
    }

    bool write_open_refused(const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), W_OK) != 0) return true;
        if (locked_by_other(st, /*write_only=*/true)) return true;
        const std::uint32_t self = self_pid();
        for (const OpenFd& f : open_fds(FileKey{st.st_dev, st.st_ino}))
            if (f.pid != self && fd_open_for_writing(f.pid, f.fd)) return true;
        return false;
    }

    std::string application_name(std::uint32_t pid) override {
        if (pid == 0) return {};
        return platform::application_name(pid);
    }

    std::uint32_t self_pid() const override { return static_cast<std::uint32_t>(::getpid()); }

private:
    bool locked_by_other(const struct stat& st, bool write_only) const {
        const auto self = static_cast<std::int64_t>(::getpid());
        for (const LockRecord& r : read_locks()) {
            if (r.waiting || r.pid == self || (write_only && !r.write)) continue;
            if (r.major == ::major(st.st_dev) && r.minor == ::minor(st.st_dev) &&
                r.inode == static_cast<std::uint64_t>(st.st_ino))
                return true;
        }
        return false;
    }

    std::vector<OpenFd> open_fds(const FileKey& key) {
        std::lock_guard lk(mu_);
        const auto now = std::chrono::steady_clock::now();
        // A scan that serves later calls may name descriptors closed since:
        // each is looked at again, as a file's number is given to the next
        // new file once the old one is gone, and a process that held the
        // old one would be taken for a holder of the new one (a copy just
        // downloaded, a save by rename).
        if (snapshot_ && now - snapshot_->taken <= max_age_) {
            std::vector<OpenFd> out = from_snapshot(key);
            std::erase_if(out, [&](const OpenFd& f) { return !still_open_on(f, key); });
            return out;
        }
        // Between full scans, the processes that held the file at the last
        // one are looked at alone: while one of them still has it open (an
        // editor between saves), no other process needs reading. A full scan
        // still comes every ten ages, to notice further holders.
        if (snapshot_ && now - snapshot_->taken <= 10 * max_age_) {
            std::vector<std::uint32_t> pids;
            for (const OpenFd& f : from_snapshot(key))
                if (std::find(pids.begin(), pids.end(), f.pid) == pids.end()) pids.push_back(f.pid);
            if (!pids.empty()) {
                auto still = scan_processes(pids, key);
                if (!still.empty()) return still;
            }
        }
        snapshot_ = take_snapshot();
        return from_snapshot(key);
    }

    std::vector<OpenFd> from_snapshot(const FileKey& key) const {
        std::vector<OpenFd> out;
        auto [b, e] = snapshot_->open.equal_range(key);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
        return out;
    }

    const std::chrono::milliseconds max_age_;
    std::mutex mu_;
    std::optional<Snapshot> snapshot_;
};

}  // namespace

std::shared_ptr<HolderProbe> make_system_holder_probe(std::chrono::milliseconds snapshot_max_age) {
    return std::make_shared<ProcHolderProbe>(snapshot_max_age);
}

std::shared_ptr<HolderProbe> system_holder_probe() {
    // The close detectors check once a second: one scan a second serves all
    // of them, whatever their number, and a scan of a few hundred processes
    // costs milliseconds. A holder seen late by up to a second is within
    // what the detector's grace period and the opening's lock wait allow.
    static const std::shared_ptr<HolderProbe> probe = make_system_holder_probe(std::chrono::milliseconds(1000));
    return probe;
}

}  // namespace kestro_vadu::platform
