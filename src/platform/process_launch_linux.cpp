#include "platform/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace kestro_vadu::platform {
namespace {

base::Result<int> spawn(const Program& program, const std::vector<std::string>& args, bool own_session) {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.path.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) {
        // A session of its own: no controlling terminal, and no signal sent
        // to the agent's process group reaches it.
        posix_spawnattr_setflags(
            &attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string exec_path = program.path.string();
    int own_file = -1;
    if (program.fd >= 0) {
        // Its own file under a number of its own: a copy above that number
        // (dup2 onto a different number drops close-on-exec from the copy
        // the program gets), and the program is started through it.
        own_file = ::fcntl(program.fd, F_DUPFD_CLOEXEC, kProgramDescriptor + 1);
        if (own_file < 0) {
            const int e = errno;
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return base::Error(base::errno_text(e));
        }
        posix_spawn_file_actions_adddup2(&actions, own_file, kProgramDescriptor);
        exec_path = "/proc/self/fd/" + std::to_string(kProgramDescriptor);
    }
    // Sockets and files the agent holds (its bridge, its single-instance
    // socket, descriptors libraries opened without close-on-exec) are none of
    // the other program's business.
    if (own_file >= 0) {
        for (int fd = 3; fd < kProgramDescriptor; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addclosefrom_np(&actions, kProgramDescriptor + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (own_file >= 0) ::close(own_file);
    if (rc != 0) return base::Error(base::errno_text(rc));
    return static_cast<int>(pid);
}

// A thread of its own waits for the program's end, so that it never lingers
// as a zombie while the agent runs.
void reap_when_it_ends(pid_t pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

class SpawnLauncher final : public ProcessLauncher {
public:
    base::Result<void> launch_detached(const Program& program, const std::vector<std::string>& args) override {
        auto pid = spawn(program, args, true);
        if (!pid) return std::move(pid).error();
        reap_when_it_ends(*pid);
        return {};
    }
};

}  // namespace

base::Result<int> start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = spawn(Program{program}, args, false);
    if (pid) reap_when_it_ends(*pid);
    return pid;
}

std::shared_ptr<ProcessLauncher> make_system_process_launcher() {
    return std::make_shared<SpawnLauncher>();
}

}  // namespace kestro_vadu::platform
