// Liveness through a pidfd: it becomes readable once the process has
// exited, zombie or not, where kill(pid, 0) still answers for a zombie.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/processes.h"

namespace kestro_vadu::platform {

namespace {

class PidfdProcessProbe final : public ProcessProbe {
public:
    bool alive(std::uint32_t pid) override {
        if (pid == 0 || pid > 0x7fffffffu) return false;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) return false;  // ESRCH: no such process
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        ::close(fd);
        return n == 0;
    }
};

}  // namespace

std::shared_ptr<ProcessProbe> system_process_probe() {
    static const std::shared_ptr<ProcessProbe> probe = std::make_shared<PidfdProcessProbe>();
    return probe;
}

}  // namespace kestro_vadu::platform
