#include "platform/process_launch.h"

#include <spawn.h>

#include <system_error>

extern char** environ;

namespace kestro_vadu::platform {

base::Result<int> start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    const std::string path = program.string();
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors the agent opened without close-on-exec (by libraries) are
    // none of the companion's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return base::Error(base::errno_text(rc));
    return static_cast<int>(pid);
}

std::filesystem::path own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace kestro_vadu::platform
