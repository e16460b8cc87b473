// Change notices from inotify on the folder (never on the file: editors
// save by renaming a new file over the old one, or by deleting and creating
// it, and a watch on the file would follow the old inode away).

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/file_changes.h"

namespace kestro_vadu::platform {

namespace {

// IN_ONLYDIR is not an event: it makes adding the watch fail when the path is not a directory, so
// a file is refused instead of being watched by its inode.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// The first matching test decides, so overflow goes before everything else. Reads and opens map to
// Accessed although kMask does not ask for them. Other takes the rest, such as the unmount notice
// the kernel sends unasked.
ChangeKind kind_of(std::uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return ChangeKind::Overflow;
    if (mask & IN_CREATE) return ChangeKind::Created;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) return ChangeKind::Modified;
    if (mask & IN_DELETE) return ChangeKind::Removed;
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return ChangeKind::Accessed;
    return ChangeKind::Other;
}

// Owns both descriptors and closes them on destruction. The eventfd sits in the same poll as
// inotify, which is how wake() can interrupt a wait() in another thread. The mutex guards folders_
// alone.
class InotifyWatcher final : public DirectoryWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}
    ~InotifyWatcher() override {
        ::close(fd_);
        ::close(wake_fd_);
    }

    base::Result<void> watch(const std::filesystem::path& folder) override {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
        if (wd < 0) return base::Error(base::errno_text(errno));
        std::lock_guard lk(mu_);
        // inotify gives the same descriptor again for a folder already watched, so a repeated call
        // overwrites its entry rather than adding a second one.
        folders_[wd] = folder;
        return {};
    }

    std::optional<std::vector<ChangeEvent>> wait(std::chrono::milliseconds timeout) override {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        std::vector<ChangeEvent> out;
        if (n < 0) {
            // A signal ends the wait early with an empty list, just like a timeout; only other
            // poll errors count as the watcher's end.
            if (errno == EINTR) return out;
            return std::nullopt;
        }
        // Reading resets the eventfd's counter to zero; otherwise each later poll would return at
        // once. Several wakes before one wait add up in the counter and end that single wait.
        if (fds[1].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return std::nullopt;
        if (fds[0].revents & POLLIN) {
            if (!read_events(out)) return std::nullopt;
        }
        return out;
    }

    void wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
    }

private:
    bool read_events(std::vector<ChangeEvent>& out) {
        alignas(inotify_event) char buf[64 * 1024];
        // Reads until the queue is empty, which shows as EAGAIN because the descriptor is
        // non-blocking; a blocking one would hang here after the last notice.
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            if (n == 0) return false;
            std::lock_guard lk(mu_);
            for (ssize_t off = 0; off < n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + off, sizeof ev);
                const char* name = buf + off + sizeof(inotify_event);
                // The length counts the name's NUL padding, so a 16-byte header with a length of
                // 16 moves on by 32 bytes.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
                if (ev.mask & IN_IGNORED) continue;  // the watch ended (folder removed)
                ChangeEvent ce;
                ce.kind = kind_of(ev.mask);
                // An overflow notice belongs to no watch (its descriptor is -1), so the folder
                // lookup would drop it.
                if (ce.kind != ChangeKind::Overflow) {
                    auto it = folders_.find(ev.wd);
                    if (it == folders_.end()) continue;
                    // A zero length means the notice concerns the folder itself, such as a change
                    // of its attributes.
                    ce.paths.push_back(ev.len ? it->second / std::string(name) : it->second);
                }
                out.push_back(std::move(ce));
            }
        }
    }

    const int fd_;
    const int wake_fd_;
    std::mutex mu_;
    std::map<int, std::filesystem::path> folders_;
};

}  // namespace

base::Result<std::unique_ptr<DirectoryWatcher>> create_directory_watcher() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::Error(base::errno_text(errno));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return base::Error(base::errno_text(err));
    }
    return std::unique_ptr<DirectoryWatcher>(std::make_unique<InotifyWatcher>(fd, wake));
}

std::chrono::nanoseconds time_since_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kestro_vadu::platform
