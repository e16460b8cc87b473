#pragma once
// File times whose clock and file-system grain the test decides, for the
// whole process while an override lives.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/file_times.h"

namespace kestro_vadu::testing {

class FakeFileTimes final : public platform::FileTimes {
public:
    // Now: the system's clock moved by `ahead` (none at first) ...
    void run_ahead_by(std::chrono::nanoseconds ahead) {
        ahead_ = ahead.count();
        fixed_ = false;
    }
    // ... or this moment, until the clock is moved again.
    void stop_at(std::int64_t ns) {
        at_ = ns;
        fixed_ = true;
    }
    // Files are kept on a file system that keeps nanoseconds (the default)
    // or one that is not known to.
    void set_fine(bool fine) { fine_ = fine; }

    std::int64_t now_ns() override {
        if (fixed_) return at_;
        return platform::system_file_times()->now_ns() + ahead_;
    }
    bool keeps_fine_times(int) override { return fine_; }

private:
    std::atomic<std::int64_t> ahead_{0};
    std::atomic<std::int64_t> at_{0};
    std::atomic<bool> fixed_{false};
    std::atomic<bool> fine_{true};
};

// Installs fake file times for the process while it lives, then the ones
// it replaced again.
class FileTimesOverride {
public:
    FileTimesOverride() : fake_(std::make_shared<FakeFileTimes>()), previous_(platform::set_file_times(fake_)) {}
    ~FileTimesOverride() { platform::set_file_times(previous_); }
    FileTimesOverride(const FileTimesOverride&) = delete;
    FileTimesOverride& operator=(const FileTimesOverride&) = delete;

    FakeFileTimes* operator->() { return fake_.get(); }

private:
    std::shared_ptr<FakeFileTimes> fake_;
    std::shared_ptr<platform::FileTimes> previous_;
};

// The change time of the file, in nanoseconds since 1970: the moment of its
// last write, as its file system dated it.
inline std::int64_t change_time_ns(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace kestro_vadu::testing
