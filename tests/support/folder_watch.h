#pragma once
// Every name that appears in a folder (created or moved in) while it is
// watched, however briefly it stays: for tests of what must never be
// written there, not even for a moment.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestro_vadu::testing {

class FolderWatch {
public:
    // The folder is made when it is missing.
    explicit FolderWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool ok() const { return ok_; }
    // The names seen so far, in order.
    std::vector<std::string> names() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->len > 0) names_.emplace_back(ev->name);
                p += sizeof(inotify_event) + ev->len;
            }
        return names_;
    }

private:
    int fd_;
    bool ok_ = false;
    std::vector<std::string> names_;
};

}  // namespace kestro_vadu::testing
