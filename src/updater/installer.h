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

// The path of the verified installer the normalised manifest names, in the
// given folder: the file already there when its MD5 matches, else a fresh
// download. A download is written to "{name}.download", checked against the
// manifest's MD5 and only then made executable and moved to its final name,
// so a file that fails the check never becomes runnable.
base::Result<std::filesystem::path> download_installer(const UpdateManifest& manifest,
                                                       const std::filesystem::path& folder, std::stop_token stop);

// Starts the installer with the silent arguments and does not wait for it.
base::Result<void> launch_installer(const std::filesystem::path& installer, platform::ProcessLauncher& launcher);

}  // namespace kestro_vadu::updater
