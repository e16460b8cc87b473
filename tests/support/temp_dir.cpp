/*
 * Gives tests throwaway folders and a throwaway home, plus helpers to write, read, age and give
 * away files. TempHome builds on TempDir: it saves three environment variables, points them into
 * its folder and puts them back before that folder is removed.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestro_vadu::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kv-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go to ec because a destructor must not throw.
    std::error_code ec;
    // Give back write permission that a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test the permissions of a folder
        // outside would change. An entry is visited before the iterator descends into it, so the
        // added rights already count there.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk doesn't visit the top folder itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// When chown fails the mode stays as it was, but a folder created here remains.
bool hand_to_another_user(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return ::chown(p.c_str(), 65534, 65534) == 0 && ::chmod(p.c_str(), 0777) == 0;
}

namespace {
// had keeps a variable set to an empty value apart from an unset one, so restore brings back the
// right one of the two.
void save(const char* name, std::string& value, bool& had) {
    if (const char* v = std::getenv(name)) {
        value = v;
        had = true;
    }
}
void restore(const char* name, const std::string& value, bool had) {
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}
}  // namespace

TempHome::TempHome() {
    save("HOME", old_home_, had_home_);
    save("XDG_DATA_HOME", old_data_, had_data_);
    save("XDG_CONFIG_HOME", old_config_, had_config_);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(data_home());
    fs::create_directories(dir_.path() / "config");
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
}

TempHome::~TempHome() {
    restore("HOME", old_home_, had_home_);
    restore("XDG_DATA_HOME", old_data_, had_data_);
    restore("XDG_CONFIG_HOME", old_config_, had_config_);
}

void write_file(const fs::path& p, std::string_view content) {
    // A bare name such as "a.txt" has no parent, and create_directories fails on an empty path.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void set_age(const fs::path& p, std::chrono::seconds age, std::chrono::system_clock::time_point now) {
    auto t = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(p, t);
}

}  // namespace kestro_vadu::testing
