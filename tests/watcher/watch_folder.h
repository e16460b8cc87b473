#pragma once
// A folder for tests that watch real files, under the build tree rather than
// /tmp, where some editors save differently.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace kestro_vadu::testing {

class WatchFolder {
public:
    WatchFolder() {
        static std::atomic<int> n{0};
        path_ = std::filesystem::current_path() / "watch-tests" /
                ("w-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        std::filesystem::create_directories(path_);
    }
    ~WatchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WatchFolder(const WatchFolder&) = delete;
    WatchFolder& operator=(const WatchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kestro_vadu::testing
