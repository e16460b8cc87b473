#include "updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/text.h"
#include "cache/data_dir.h"
#include "platform/private_files.h"
#include "updater/address_policy.h"

namespace kestro_vadu::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kInstallerTimeout{1800};

bool same_md5(std::string_view a, std::string_view b) {
    return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Owner read, write and execute; nobody else gets anything. Through the
// descriptor, so that it is the checked file that becomes executable.
base::Result<void> make_executable(int fd) {
    if (::fchmod(fd, S_IRWXU) != 0) return base::Error(base::errno_text(errno));
    return {};
}

base::Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error(base::errno_text(errno));
        }
        if (n == 0) return base::Error("write zero");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The installer already at the target, opened read-only when it may be
// reused: a regular file of this user with no other name (never a link
// followed to a file elsewhere, which would then be made executable and
// run) whose bytes have the manifest's MD5. -1 otherwise.
int open_kept_installer(const fs::path& target, std::string_view md5) {
    // Not blocked by a FIFO put in its place.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
        if (auto kept = base::md5_fd_hex(fd); kept && same_md5(*kept, md5)) return fd;
    ::close(fd);
    return -1;
}

// The temporary file of one download, closed when the download ends.
struct TempFile {
    fs::path path;
    int fd = -1;
    bool created = false;

    ~TempFile() { close(); }
    base::Result<void> create() {
        // Made anew, so that what is there already (a file an interrupted
        // download left, a link put in its place) is neither followed nor
        // written through; the name alone goes. Not executable, whatever
        // mode a leftover had. Read and write: it is hashed through the
        // descriptor that wrote it.
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd < 0) return base::Error(base::errno_text(errno));
        created = true;
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return base::Error(base::errno_text(errno));
        return {};
    }
    base::Result<void> flush() {
        if (::fsync(fd) != 0) return base::Error(base::errno_text(errno));
        return {};
    }
    // A read-only descriptor of the written file, the one it runs from: a
    // file still open for writing cannot be started (ETXTBSY), so the
    // writing one is closed.
    base::Result<int> reopen_read_only() {
        const int ro = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
        if (ro < 0) return base::Error(base::errno_text(errno));
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) {
            const int e = errno;
            ::close(ro);
            return base::Error(base::errno_text(e));
        }
        return ro;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void discard() {
        close();
        if (created) remove_quietly(path);
    }
};

// Streams the installer into the temporary file.
base::Result<void> fetch_to(const std::string& url, TempFile& temp, std::stop_token stop) {
    auto client = api::base_http_client_builder().timeout(kInstallerTimeout).build();
    if (!client) return base::Error("HTTP client error: " + client.error().text);
    auto request = update_request(url, std::move(stop));
    if (!request) return base::Error("failed to download update binary: " + request.error().text);

    struct {
        int status = 0;
        bool bad_status = false;
        std::optional<std::string> create_error, write_error;
    } st;
    api::Request req = std::move(*request);
    req.sink = api::BodySink{[&](int status, const api::Headers&) {
                                 st.status = status;
                                 st.bad_status = status < 200 || status > 299;
                                 if (!st.bad_status)
                                     if (auto r = temp.create(); !r) st.create_error = r.error().text;
                                 return true;
                             },
                             [&](std::string_view data) -> base::Result<void> {
                                 // An error answer's body is not wanted: end the transfer.
                                 if (st.bad_status) return base::Error("unexpected status");
                                 if (st.create_error) return base::Error(*st.create_error);
                                 if (auto r = write_all(temp.fd, data); !r) {
                                     st.write_error = r.error().text;
                                     return r;
                                 }
                                 return {};
                             }};
    auto answer = client->execute(std::move(req));

    if (st.bad_status) return base::Error(fmt::format("unexpected update binary status {}", st.status));
    if (st.create_error) return base::Error("failed to create temporary update file: " + *st.create_error);
    if (st.write_error) return base::Error("failed to save update binary: " + *st.write_error);
    if (auto* e = std::get_if<api::TransportError>(&answer))
        return base::Error("failed to download update binary: " + api::error_chain_text(*e));
    const auto& response = std::get<api::Response>(answer);
    if (!response.is_success()) return base::Error(fmt::format("unexpected update binary status {}", response.status));
    if (auto r = temp.flush(); !r) return base::Error("failed to finalize update binary: " + r.error().text);
    return {};
}

}  // namespace

fs::path updates_folder() {
    std::error_code ec;
    fs::path data = cache::resolve_data_dir();
    fs::path absolute = fs::absolute(data, ec);
    return (ec ? data : absolute) / "updates";
}

std::optional<std::string> installer_file_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of("/\\", start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

VerifiedInstaller::VerifiedInstaller(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

VerifiedInstaller::~VerifiedInstaller() {
    if (fd_ >= 0) ::close(fd_);
}

VerifiedInstaller::VerifiedInstaller(VerifiedInstaller&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

VerifiedInstaller& VerifiedInstaller::operator=(VerifiedInstaller&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

base::Result<VerifiedInstaller> download_installer(const UpdateManifest& manifest, const fs::path& folder,
                                                   std::stop_token stop) {
    // The installer runs as the user: its folder is the user's alone, as
    // every folder of the agent is.
    if (auto made = platform::ensure_private_dir(folder); !made)
        return base::Error("failed to create update directory: " + made.error().text);

    auto file_name = installer_file_name(manifest.name);
    if (!file_name) return base::Error("update manifest carries an unusable name " + quote_value(manifest.name));
    const fs::path target = folder / *file_name;

    if (const int kept = open_kept_installer(target, manifest.md5); kept >= 0) {
        VerifiedInstaller installer(target, kept);
        base::log::info(kLogTarget, "[UPDATER] Reusing already downloaded installer {}", target.string());
        if (auto r = make_executable(kept); !r)
            return base::Error("failed to make update binary executable: " + r.error().text);
        return installer;
    }
    // Whatever is there goes: a link loses its name only.
    remove_quietly(target);

    TempFile temp;
    temp.path = target;
    temp.path += ".download";
    if (auto r = fetch_to(manifest.url, temp, std::move(stop)); !r) {
        temp.discard();
        return r.error();
    }

    auto got = base::md5_fd_hex(temp.fd);
    if (!got) {
        temp.discard();
        return got.error();
    }
    if (!same_md5(*got, manifest.md5)) {
        temp.discard();
        return base::Error(fmt::format("downloaded installer hash mismatch: expected {} got {}",
                                       base::ascii_lower(manifest.md5), *got));
    }
    if (auto r = make_executable(temp.fd); !r) {
        temp.discard();
        return base::Error("failed to make update binary executable: " + r.error().text);
    }
    auto checked = temp.reopen_read_only();
    if (!checked) {
        temp.discard();
        return base::Error("failed to finalize update binary: " + checked.error().text);
    }
    VerifiedInstaller installer(target, *checked);
    std::error_code ec;
    fs::rename(temp.path, target, ec);
    if (ec) {
        temp.discard();
        return base::Error("failed to move update binary into place: " + ec.message());
    }
    return installer;
}

base::Result<void> launch_installer(const VerifiedInstaller& installer, platform::ProcessLauncher& launcher) {
    std::vector<std::string> args(kInstallerArguments.begin(), kInstallerArguments.end());
    if (auto r = launcher.launch_detached({installer.path(), installer.fd()}, args); !r)
        return base::Error(fmt::format("failed to launch installer {}: {}", installer.path().string(), r.error().text));
    return {};
}

}  // namespace kestro_vadu::updater
