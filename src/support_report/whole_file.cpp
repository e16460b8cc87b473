/*
 * Reads a file into a string through POSIX calls, looping until read reports the end and closing
 * the descriptor on success and on failure.
 */
#include "support_report/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestro_vadu::support_report {

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(base::errno_text(errno));
    std::string data;
    struct stat st {};
    // The size is only a hint that saves reallocations; the loop decides the real length.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> buf{};
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return base::Error(base::errno_text(e));
        }
        if (n == 0) break;
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace kestro_vadu::support_report
