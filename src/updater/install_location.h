#pragma once
// The agent updates itself only when it runs from a folder its installer
// uses: a copy started from a build tree or an unpacked archive is left
// alone.

#include <filesystem>
#include <string>
#include <vector>

namespace kestro_vadu::updater {

// The folder names the installers of this product and of its predecessor
// have used below an installation base folder.
inline constexpr const char* kInstallFolderNames[] = {"KestroVadu", "Kestro Vadu", "Lumandra Vadu"};

// A path as text (invalid UTF-8 replaced) without its trailing "/"s.
std::string normalize_install_path(const std::filesystem::path& path);

// Whether the executable's folder is "{base}/{name}" or "{base}/{name}/bin"
// for one of the base folders and folder names, compared as text without
// regard to ASCII letter case.
bool is_installed_location(const std::filesystem::path& executable, const std::vector<std::filesystem::path>& bases);

// The same for the running executable and the system's installation base
// folders; false when the executable's path cannot be had.
bool is_installed_location();

}  // namespace kestro_vadu::updater
