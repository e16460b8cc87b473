/*
 * Decides by a lock on instance.lock whether this process is the user's running agent, and carries
 * a later start's command line to that agent over a Unix socket in the same folder. The claim
 * either wins the lock and binds the socket, or finds the lock taken and sends one JSON message,
 * waiting for "ok". The winner accepts connections only after serve has started its thread;
 * earlier ones wait in the listen queue. A pipe beside the socket lets the destructor wake and
 * join that thread before closing anything. If the folder or socket cannot be set up, the claim
 * still succeeds, without hand-overs.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "platform/private_files.h"

namespace kestro_vadu::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestro_vadu_lib::shell";
// 1,048,576 bytes. read_all checks after appending, so the buffer can exceed this by up to one
// 4096-byte read before the message is refused.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kReply = "ok\n";
constexpr std::string_view kSocketName = "instance.sock";

base::Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The closing zero must fit as well: sun_path has 108 bytes on Linux, so a path of 107 bytes
    // passes and one of 108 is refused.
    if (s.size() >= sizeof addr.sun_path) return base::Error(fmt::format("socket path too long: {}", s));
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// The kernel supplies these credentials, not the peer's message. Both ends use the check, and a
// failed query counts as another user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500,000 µs. The limit applies to each single send or
    // recv, not to the whole transfer.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data; the rest goes in the next round. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side; false on error, timeout or a message
// above the limit.
bool read_all(int fd, std::string& out, std::size_t limit) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The end of the stream is the end of the message, as no length is sent. The sender must
        // therefore shut down its writing side.
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return false;
    }
}

base::Result<void> hand_over(const fs::path& socket_path, const Launch& self) {
    auto addr = socket_address(socket_path);
    if (!addr) return addr.error();
    // The running agent may hold the lock but not listen yet (it is starting).
    std::string last_error;
    // Fifty tries with 49 pauses of 100 ms wait about 4.9 seconds. Only a failed connect is
    // retried; once connected, the command line is sent at most once, so it cannot be acted on
    // twice.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) ::usleep(100 * 1000);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::Error(fmt::format("socket: {}", base::errno_text(errno)));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            last_error = base::errno_text(errno);
            ::close(fd);
            continue;
        }
        if (!peer_is_same_user(fd)) {
            ::close(fd);
            return base::Error("the agent's socket belongs to another user");
        }
        // Time spent in the listen queue of an agent that is still starting counts against the
        // wait for the reply.
        set_timeouts(fd, std::chrono::seconds(5));
        std::string reply;
        // Without the shutdown the server would keep reading until its own timeout. A server that
        // refuses closes without writing, so the reply is empty and the comparison fails.
        const bool ok = send_all(fd, encode_launch(self)) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, reply, 64) &&
                        reply == kReply;
        ::close(fd);
        if (ok) return {};
        return base::Error("the running agent did not confirm the hand-over");
    }
    return base::Error(fmt::format("cannot reach the running agent at {}: {}", socket_path.string(), last_error));
}

}  // namespace

fs::path default_instance_dir(const fs::path& fallback) {
    // The folder, a slash and the name, with the address's closing zero.
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1 - 1 - kSocketName.size();
    // 108 - 1 - 1 - 13 leaves 93 bytes for the folder: 93 plus the slash plus "instance.sock"
    // makes 107, the longest path socket_address accepts.
    auto dir = platform::known_private_dir(fallback, kRoom);
    return dir ? *dir : fallback;
}

std::string encode_launch(const Launch& launch) {
    nlohmann::json j{{"args", launch.args}, {"cwd", launch.cwd}};
    // Arguments on Linux are plain bytes and need not be UTF-8. The replace handler substitutes
    // the invalid ones, where the default would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Launch> decode_launch(std::string_view text) {
    auto doc = base::json::parse(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) return base::Error("hand-over is not a JSON object");
    Launch out;
    const auto* args = doc->find("args");
    if (args == nullptr || !args->is_array()) return base::Error("hand-over without an argument list");
    for (const auto& a : args->items) {
        if (!a.is_string()) return base::Error("hand-over argument is not a text");
        out.args.push_back(a.text);
    }
    // The folder is optional and stays empty when absent, but a value of the wrong type rejects
    // the whole message.
    if (const auto* cwd = doc->find("cwd"); cwd != nullptr) {
        if (!cwd->is_string()) return base::Error("hand-over working folder is not a text");
        out.cwd = cwd->text;
    }
    return out;
}

base::Result<InstanceClaim> claim_single_instance(const fs::path& dir, const Launch& self) {
    auto unavailable = [](const std::string& why) {
        base::log::warn(kTarget, "[STARTUP] Single-instance check unavailable: {}", why);
        return InstanceClaim{false, nullptr};
    };
    if (auto r = platform::ensure_private_dir(dir); !r) return unavailable(r.error().text);
    const fs::path lock_path = dir / "instance.lock";
    const fs::path socket_path = dir / kSocketName;
    auto addr = socket_address(socket_path);
    if (!addr) return unavailable(addr.error().text);

    // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep the
    // lock held after the agent has ended. O_NOFOLLOW refuses a symbolic link in the file's place.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return unavailable(fmt::format("cannot open {}: {}", lock_path.string(), base::errno_text(errno)));
    // The kernel drops the lock when its holder ends, even by a crash, so a leftover lock file
    // does not block the next start. EWOULDBLOCK alone means another agent holds it.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(lock_fd);
        if (e != EWOULDBLOCK)
            return unavailable(fmt::format("cannot lock {}: {}", lock_path.string(), base::errno_text(e)));
        auto r = hand_over(socket_path, self);
        if (!r) return r.error();
        return InstanceClaim{true, nullptr};
    }

    // From here the server owns the lock descriptor, and destroying the server gives up the claim.
    std::unique_ptr<InstanceServer> server(new InstanceServer());
    server->lock_fd_ = lock_fd;
    server->socket_path_ = socket_path;
    // Whoever held the lock before is gone; its socket is stale.
    ::unlink(socket_path.c_str());
    auto fail = [&](const std::string& why) {
        // Still the first: the lock stays held, only hand-overs are lost.
        base::log::warn(kTarget, "[STARTUP] Single-instance check unavailable: {}", why);
        if (server->listen_fd_ >= 0) ::close(server->listen_fd_);
        // With -1 here, serve returns without starting a thread and the destructor leaves the
        // socket path alone.
        server->listen_fd_ = -1;
        return InstanceClaim{false, std::move(server)};
    };
    server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listen_fd_ < 0) return fail(fmt::format("socket: {}", base::errno_text(errno)));
    // bind creates the socket file under the umask, so 0177 gives it mode 0600 from the start. The
    // mask applies to the whole process and is put back right after.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(server->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return fail(fmt::format("cannot bind {}: {}", socket_path.string(), base::errno_text(bind_errno)));
    if (::listen(server->listen_fd_, 8) != 0)
        return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), base::errno_text(errno)));
    if (::pipe2(server->wake_fd_, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", base::errno_text(errno)));
    return InstanceClaim{false, std::move(server)};
}

void InstanceServer::serve(std::function<bool(Launch)> handler) {
    // A second call does nothing, nor does a call on a server that holds only the lock.
    if (thread_.joinable() || listen_fd_ < 0) return;
    thread_ = std::thread([this, h = std::move(handler)]() mutable { loop(std::move(h)); });
}

void InstanceServer::loop(std::function<bool(Launch)> handler) {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the socket, so a stop request wins over connections still waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_is_same_user(fd)) {
            base::log::warn(kTarget, "[STARTUP] Refused a second-instance hand-over from another user");
            ::close(fd);
            continue;
        }
        // Hand-overs are served one at a time; the limit keeps a silent peer from holding up the
        // thread, and with it the join in the destructor, without end.
        set_timeouts(fd, std::chrono::seconds(2));
        std::string message;
        if (!read_all(fd, message, kMaxMessage)) {
            base::log::warn(kTarget, "[STARTUP] Dropped an incomplete second-instance hand-over");
            ::close(fd);
            continue;
        }
        auto launch = decode_launch(message);
        if (!launch) {
            base::log::warn(kTarget, "[STARTUP] Dropped a malformed second-instance hand-over: {}",
                            launch.error().text);
            ::close(fd);
            continue;
        }
        if (handler(std::move(*launch))) send_all(fd, kReply);
        ::close(fd);
    }
}

InstanceServer::~InstanceServer() {
    // The byte wakes the poll, and the join comes before any descriptor is closed, so the thread
    // does not poll a closed one.
    if (thread_.joinable()) {
        const char c = 'x';
        [[maybe_unused]] auto n = ::write(wake_fd_[1], &c, 1);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_fd_)
        if (fd >= 0) ::close(fd);
    // Released last, after the socket file is removed. In the other order a new start could take
    // the lock and bind its socket, only to have it unlinked here.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kestro_vadu::shell
