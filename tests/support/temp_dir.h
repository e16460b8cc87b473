#pragma once
// A temporary folder per test, removed (without following links) at the end.

#include <filesystem>
#include <string>

namespace kestro_vadu::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a throwaway home for the test: HOME, XDG_DATA_HOME and
// XDG_CONFIG_HOME point into a temporary folder, so the agent's data folder is
// <tmp>/data/Kestro Vadu. The previous environment comes back afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    std::filesystem::path data_folder() const { return data_home() / "Kestro Vadu"; }

private:
    TempDir dir_;
    std::string old_home_, old_data_, old_config_;
    bool had_home_ = false, had_data_ = false, had_config_ = false;
};

// Writes a file whole, creating its folders.
void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

// Makes the folder (created when missing) another user's (uid and
// gid 65534) and open to all (0777), as a local user who made it first
// would leave it. False when this process may not give files away (only
// root may): the caller then skips.
bool hand_to_another_user(const std::filesystem::path& p);

// Sets a file's last-write time to now minus the given seconds.
void set_age(const std::filesystem::path& p, std::chrono::seconds age,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestro_vadu::testing
