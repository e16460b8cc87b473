#include "cache/cache_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/md5.h"
#include "base/private_files.h"
#include "base/text.h"
#include "cache/data_dir.h"
#include "cache/file_io.h"
#include "cache/registry.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;

namespace {

base::Result<void> check_host_and_id(std::string_view host, std::string_view file_id) {
    if (auto r = check_path_component("host name", host); !r) return r;
    return check_path_component("file id", file_id);
}

// A server's name for the working copy: one path component, and not a name
// the agent keeps beside the working copy for itself, which the two would
// then share (the marker written over the user's file, or the file read as
// the marker). Letter case aside, for a cache on a file system that ignores it.
base::Result<void> check_file_name(std::string_view name) {
    if (auto r = check_path_component("file name", name); !r) return r;
    if (base::ascii_lower(name) == kSyncedMarkerName) return base::Error("invalid file name " + quoted(name));
    return {};
}

bool is_hex_32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The working copies of every registry entry, of all hosts; none when the
// registry cannot be loaded.
std::optional<std::vector<fs::path>> registry_local_paths(const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    std::vector<fs::path> paths;
    for (const auto& [key, entry] : *reg)
        if (entry.local_path) paths.emplace_back(*entry.local_path);
    return paths;
}

// Makes root/parts... one folder at a time and checks that each is a folder
// of this user itself: a link planted at any of them would take what is
// written there out of the data folder, and the owner of a folder made
// beforehand by another user could swap the working copy inside it. A folder
// that cannot be made is an error only when `strict`; anything of another
// kind or owner in the way always is.
base::Result<fs::path> folders_below(const fs::path& root, std::initializer_list<std::string_view> parts, bool strict) {
    fs::path at = root;
    for (std::string_view part : parts) {
        at /= fs::path(part);
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            if (!strict) continue;
            return base::Error(fmt::format("{}: {}", at.string(), base::errno_text(errno)));
        }
        if (!base::is_own_folder(at)) return base::Error(fmt::format("{} is not a folder of this user", at.string()));
    }
    return at;
}

// Copies a regular file, never through a link at its name, into a new file
// (a plain file already at the target is replaced).
base::Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return base::Error(base::errno_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return base::Error("not a regular file: " + from.string());
    }
    auto out = create_replacing(to);
    if (!out) {
        ::close(in);
        return std::move(out).error();
    }
    base::Result<void> result;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) result = base::Error(base::errno_text(errno));
            break;
        }
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(*out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = base::Error(base::errno_text(w < 0 ? errno : EIO));
                break;
            }
            off += w;
        }
        if (!result) break;
    }
    ::close(in);
    if (::close(*out) != 0 && result) result = base::Error(base::errno_text(errno));
    if (!result) ::unlink(to.c_str());
    return result;
}

bool any_within(std::span<const fs::path> paths, const fs::path& folder) {
    for (const auto& p : paths)
        if (path_within(p, folder)) return true;
    return false;
}

}  // namespace

base::Result<fs::path> cache_dir(std::string_view host, std::string_view file_id) {
    if (auto r = check_host_and_id(host, file_id); !r) return std::move(r).error();
    auto data = data_dir();
    if (!data) return data;
    return *data / fs::path(host) / fs::path(file_id);
}

base::Result<fs::path> cache_file_path(std::string_view host, std::string_view file_id, std::string_view file_name) {
    if (auto r = check_host_and_id(host, file_id); !r) return std::move(r).error();
    if (auto r = check_file_name(file_name); !r) return std::move(r).error();
    auto data = data_dir();
    if (!data) return data;
    const fs::path dir = *data / fs::path(host) / fs::path(file_id);
    if (auto made = folders_below(*data, {host, file_id}, /*strict=*/false); !made)
        return base::Error("cannot create " + dir.string() + ": " + made.error().text);
    return dir / fs::path(file_name);
}

std::optional<std::string> read_synced_marker(const fs::path& cached_file) {
    const fs::path folder = cached_file.parent_path();
    if (folder.empty()) return std::nullopt;
    auto text = read_utf8_file(folder / kSyncedMarkerName);
    if (!text || !*text) return std::nullopt;
    std::string_view trimmed = base::trim(**text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void write_synced_marker(const fs::path& cached_file, std::string_view hash) {
    const fs::path folder = cached_file.parent_path();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    if (auto r = write_flushed(folder / kSyncedMarkerName, base::trim(hash)); !r)
        base::log::debug(kLogTarget, "[CACHE] Could not record the synced hash for {}: {}", cached_file.string(),
                         r.error().text);
}

base::Result<fs::path> backup_copy(std::string_view host, std::string_view file_id, const fs::path& cached_file,
                                   const base::Clock& clock) {
    if (auto r = check_host_and_id(host, file_id); !r) return std::move(r).error();
    const fs::path name = cached_file.filename();
    if (name.empty() || name == "." || name == "..") return base::Error("no file name in " + cached_file.string());
    const std::string name_text = base::utf8_sanitize(name.string());
    if (auto r = check_file_name(name_text); !r) return std::move(r).error();

    auto data = data_dir();
    if (!data) return data;
    const fs::path folder = *data / kBackupsFolderName / fs::path(host) / fs::path(file_id);
    if (auto made = folders_below(*data, {kBackupsFolderName, host, file_id}, /*strict=*/true); !made)
        return base::Error("cannot create " + folder.string() + ": " + made.error().text);

    const auto now = clock.now();
    const fs::path copy = folder / (base::log::local_time_text(now, kBackupTimeFormat) + " " + name_text);
    // What stands at the working copy's place is copied only when it is a
    // file of the working copy's folder, not one a link leads to.
    if (!is_real_directory(cached_file.parent_path()))
        return base::Error("cannot copy to " + copy.string() + ": " + cached_file.parent_path().string() + ": " +
                           base::errno_text(ENOTDIR));
    if (auto r = copy_regular_file(cached_file, copy); !r)
        return base::Error("cannot copy to " + copy.string() + ": " + r.error().text);
    // The age of a set-aside copy counts from the moment it was made, not
    // from the source's last change.
    std::error_code ec;
    fs::last_write_time(copy, std::chrono::file_clock::from_sys(now), ec);
    return copy;
}

std::optional<fs::path> adopt_cached_copy(std::string_view host, std::string_view file_id, std::string_view file_name,
                                          std::uint64_t size, std::string_view server_hash, const base::Clock& clock) {
    const std::string hash = base::ascii_lower(base::trim(server_hash));
    if (!is_hex_32(hash) || size == 0) return std::nullopt;
    if (!check_host_and_id(host, file_id) || !check_file_name(file_name)) return std::nullopt;

    auto data = data_dir();
    if (!data) return std::nullopt;
    const fs::path host_folder = *data / fs::path(host);
    const fs::path target_folder = host_folder / fs::path(file_id);
    const fs::path target = target_folder / fs::path(file_name);
    if (entry_exists(target)) return std::nullopt;

    auto in_use = registry_local_paths(clock);
    if (!in_use) return std::nullopt;

    if (!base::is_own_folder(host_folder)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(host_folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path folder = it->path();
        // A link to a folder elsewhere, or another user's folder, is never
        // looked into.
        if (!base::is_own_folder(folder)) continue;
        if (same_path(folder, target_folder)) continue;
        if (any_within(*in_use, folder)) continue;

        const fs::path candidate = folder / fs::path(file_name);
        std::error_code sec;
        if (fs::symlink_status(candidate, sec).type() != fs::file_type::regular || sec) continue;
        if (fs::file_size(candidate, sec) != size || sec) continue;
        auto md5 = base::md5_file_hex(candidate);
        if (!md5 || md5->size() != 32 || base::ascii_lower(*md5) != hash) continue;

        if (!folders_below(*data, {host, file_id}, /*strict=*/true)) return std::nullopt;
        if (auto rec = rename_no_replace(candidate, target)) {
            base::log::debug(kLogTarget, "[CACHE] Could not take over {}: {}", candidate.string(), rec.message());
            return std::nullopt;
        }
        fs::remove(folder / kSyncedMarkerName, sec);
        fs::remove(folder, sec);  // only when it is empty now
        write_synced_marker(target, hash);
        base::log::info(kLogTarget,
                        "[CACHE] {} is already in the cache ({}) — identical to the server's version, not "
                        "downloading it again",
                        std::string(file_name), candidate.string());
        return target;
    }
    return std::nullopt;
}

void clean_cache(std::string_view host, std::string_view file_id) {
    auto dir = cache_dir(host, file_id);
    if (!dir || !entry_exists(*dir)) return;
    base::log::debug(kLogTarget, "[CACHE] Cleaning cache for {}/{}", host, file_id);
    std::error_code ec;
    // remove_all takes a symbolic link itself away and never descends
    // through one.
    fs::remove_all(*dir, ec);
    if (ec) base::log::error(kLogTarget, "[CACHE] Failed to clean cache for {}/{}: {}", host, file_id, ec.message());
}

bool clean_leftover_cache(std::string_view host, std::string_view file_id, std::span<const fs::path> live_local_paths,
                          const base::Clock& clock) {
    auto dir = cache_dir(host, file_id);
    if (!dir) return false;
    if (any_within(live_local_paths, *dir)) {
        base::log::info(kLogTarget, "[CACHE] Keeping {} — a live session works there", dir->string());
        return false;
    }
    auto in_use = registry_local_paths(clock);
    if (!in_use || any_within(*in_use, *dir)) {
        base::log::info(kLogTarget, "[CACHE] Keeping {} — it still holds an edit waiting for the server",
                        dir->string());
        return false;
    }
    clean_cache(host, file_id);
    return true;
}

}  // namespace kestro_vadu::cache
