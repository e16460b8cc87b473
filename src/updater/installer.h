#pragma once
// The installer a manifest names: fetched into the data folder's "updates"
// folder (or found there from an earlier check), proved by its MD5, then
// started silently.

#include <array>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process_launch.h"
#include "updater/manifest.h"

namespace kestro_vadu::updater {

// The installer's silent mode: no questions, no restart, no message boxes,
// and running copies of the agent are closed.
inline constexpr std::array<const char*, 4> kInstallerArguments = {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES",
                                                                   "/CLOSEAPPLICATIONS"};

// The folder installers are kept in: "updates" in the data folder, as an
// absolute path.
std::filesystem::path updates_folder();

// The last component of a manifest's name, "/" and "\" both separating
// components and "." components skipped; none when there is no plain last
// component ("..", ".", only separators) or the name holds a NUL.
std::optional<std::string> installer_file_name(std::string_view name);

// An installer whose MD5 matched: its path and a read-only descriptor of
// the very bytes that were checked. The file at the path may be replaced
// afterwards; what is started is what the descriptor reads.
class VerifiedInstaller {
public:
    VerifiedInstaller(std::filesystem::path path, int fd);
    ~VerifiedInstaller();
    VerifiedInstaller(VerifiedInstaller&& o) noexcept;
    VerifiedInstaller& operator=(VerifiedInstaller&& o) noexcept;
    VerifiedInstaller(const VerifiedInstaller&) = delete;
    VerifiedInstaller& operator=(const VerifiedInstaller&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The verified installer the normalised manifest names, in the given
// folder: the file already there when it is a regular file of this user
// with no other name and its MD5 matches (a link there is never followed:
// it is removed like a stale file), else a fresh download. A download is
// written to "{name}.download", made anew, checked against the manifest's
// MD5 through the descriptor that wrote it and only then made executable
// and moved to its final name, so a file that fails the check never becomes
// runnable.
base::Result<VerifiedInstaller> download_installer(const UpdateManifest& manifest, const std::filesystem::path& folder,
                                                   std::stop_token stop);

// Starts exactly the checked bytes with the silent arguments and does not
// wait for it.
base::Result<void> launch_installer(const VerifiedInstaller& installer, platform::ProcessLauncher& launcher);

}  // namespace kestro_vadu::updater
