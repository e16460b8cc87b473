#include "api/files/local_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "api/files/transfer_support.h"

namespace kestro_vadu::api::files {
namespace {

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

base::Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error(base::errno_text(errno));
    return stamp_of(st);
}

struct PendingMd5::State {
    int fd = -1;
    std::once_flag joined;
    std::optional<base::Result<std::string>> result;  // written by the thread before it ends
    std::jthread thread;                              // last, so that it ends before the rest goes

    ~State() {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
        if (fd >= 0) ::close(fd);
    }
};

PendingMd5::PendingMd5(FileStamp stamp, std::shared_ptr<State> state) : stamp_(stamp), state_(std::move(state)) {}

// A digest nobody waits for is not finished: its thread is asked to stop.
PendingMd5::~PendingMd5() = default;

base::Result<std::shared_ptr<PendingMd5>> PendingMd5::start(const std::filesystem::path& path) {
    auto state = std::make_shared<State>();
    // The stamp is that of the open file, so the digest and the stamp always
    // describe the same file, whatever replaces the path meanwhile.
    state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->fd < 0) return base::Error("Failed to open local file for hash: " + base::errno_text(errno));
    struct stat st {};
    if (::fstat(state->fd, &st) != 0)
        return base::Error("Failed to read local file metadata: " + base::errno_text(errno));
    State* s = state.get();
    s->thread = std::jthread([s](std::stop_token stop) { s->result = md5_fd_hex_overlapped(s->fd, stop); });
    return std::shared_ptr<PendingMd5>(new PendingMd5(stamp_of(st), std::move(state)));
}

base::Result<std::string> PendingMd5::get() {
    std::call_once(state_->joined, [this] { state_->thread.join(); });
    return *state_->result;
}

}  // namespace kestro_vadu::api::files
