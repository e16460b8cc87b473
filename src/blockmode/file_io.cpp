/*
 * Wraps POSIX file descriptors in an owning type and adds read, write and seek helpers. The
 * transfer loops repeat calls that were interrupted or moved only part of the data, and failures
 * leave their reason in errno for the caller.
 */
#include "blockmode/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace kestro_vadu::blockmode::detail {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far before taking over the other's; the self check keeps a
// self-move from closing it.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

int Fd::close() {
    if (fd_ < 0) return 0;
    // Ownership is given up before the close, so the destructor doesn't close the same number
    // again, even after an error.
    int rc = ::close(release());
    return rc == 0 ? 0 : errno;
}

Fd open_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// Returns -1 on an error and a count below the buffer size when the file ends first. The
// descriptor's own position is neither used nor moved.
long long pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

long long read_full(int fd, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool seek_to(int fd, std::uint64_t offset) {
    // Rejects what off_t can't hold before the cast, and sets errno as a failed lseek would.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

}  // namespace kestro_vadu::blockmode::detail
