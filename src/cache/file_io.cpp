/*
 * Wraps POSIX calls and path handling so that failures come back as values instead of exceptions.
 * Writing goes in two steps: create_replacing makes a fresh file, then write_flushed fills it and
 * pushes it to the disk. The name and path comparisons work on text alone, while entry_exists and
 * is_real_directory ask the disk about the entry itself without following a link. No state is kept
 * between calls.
 */
#include "cache/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;

namespace {

// The code comes in as an argument because a close made before this call may overwrite errno.
base::Error os_error(std::string_view what, int e) {
    return base::Error(fmt::format("{}: {}", what, std::strerror(e)));
}

// The components that carry meaning: no empty ones (trailing separator) and
// no "." ones.
std::vector<fs::path> components(const fs::path& p) {
    // "a/./b/" and "a//b" both give a, b. The root of an absolute path stays a component, so "/a"
    // and "a" differ.
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

base::Result<std::optional<std::string>> read_utf8_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // ENOTDIR: a part of the path is a file, the analogue of "path not found".
        if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>();
        return base::Error(std::strerror(e));
    }
    std::string text;
    char buf[8192];
    for (;;) {
        // A read may return less than the buffer holds; only 0 marks the end of the file.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return base::Error(std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two 8192-byte
    // reads.
    if (!base::is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

base::Result<int> create_replacing(const fs::path& path) {
    // Always a new file of our own: a plain file left at the name goes first;
    // anything else there (a planted link) makes the create fail.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0)
        return os_error("cannot replace " + path.string(), errno);
    // O_EXCL makes the create fail if an entry appears at the name after the lstat above, so it is
    // not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error("cannot create " + path.string(), errno);
    // The caller owns the descriptor and has to close it.
    return fd;
}

base::Result<void> write_flushed(const fs::path& path, std::string_view content) {
    auto created = create_replacing(path);
    if (!created) return std::move(created).error();
    const int fd = *created;
    std::size_t off = 0;
    while (off < content.size()) {
        // A write may take only a part: of 10 bytes with 4 taken, off becomes 4 and the next round
        // offers the other 6.
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error("cannot write " + path.string(), e);
        }
        off += static_cast<std::size_t>(n);
    }
    // write_file_atomically renames this file over its target next; without the flush, a crash
    // could leave the new name with incomplete content.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return os_error("cannot flush " + path.string(), e);
    }
    // A close can report a late write error, so its result counts as well.
    if (::close(fd) != 0) return os_error("cannot close " + path.string(), errno);
    return {};
}

bool is_valid_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        // Unsigned, so that the bytes of non-ASCII characters count as 0x80 and above and do not
        // fall under the control-character test.
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

base::Result<void> check_path_component(std::string_view what, std::string_view name) {
    if (is_valid_path_component(name)) return {};
    return base::Error(fmt::format("invalid {} {}", what, quoted(name)));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : base::utf8_sanitize(text)) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

// Compares whole components, so "/a/bc" is not within "/a/b" although the text starts the same. A
// folder without components, such as ".", contains every path.
bool path_within(const fs::path& path, const fs::path& folder) {
    auto p = components(path);
    auto f = components(folder);
    // Also keeps the index into p in range below.
    if (f.size() > p.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (p[i] != f[i]) return false;
    return true;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    // Only these two codes lead to the fallback; any other, such as EEXIST for a taken target, is
    // the final answer.
    if (e != EINVAL && e != ENOSYS) return std::error_code(e, std::generic_category());
    // File systems without the no-replace flag: check, then rename.
    if (entry_exists(to)) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // A status that cannot be read, for instance below a folder without search permission, counts
    // as no entry.
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

}  // namespace kestro_vadu::cache
