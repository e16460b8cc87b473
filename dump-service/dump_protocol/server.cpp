/*
 * Serves dump requests on one thread for processes of a single user. bind prepares the listening
 * socket; serve then polls it together with the open connections in short slices, looking at the
 * stop flag between rounds. A peer is admitted by its kernel credentials, and each ready
 * connection has one message read per round. For a dump request the handler supplies the file, the
 * writer fills it and the handler gets the result. Verdicts from the handler can end the loop, and
 * each way out closes the connections still open.
 */
#include "dump_protocol/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "dump_protocol/socket_io.h"

namespace kestro_vadu::dump_protocol {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Bounds how long an idle server takes to notice the stop flag.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
// A peer gets this long to deliver a message it has begun, so that a stalled
// client cannot hold the one serving thread.
constexpr auto kPeerTimeout = std::chrono::milliseconds(1000);

// The pid is the one the kernel reported at accept; a dump request must name the same process.
struct Connection {
    int fd = -1;
    pid_t pid = 0;
};

// The kernel supplies these values, not the peer's messages. On nullopt the connection is not
// admitted.
std::optional<ucred> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred;
}

bool send_header(int fd, MessageKind kind) {
    const auto bytes = encode_header({static_cast<std::uint32_t>(kind), 0});
    ssize_t n;
    do n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

// Waits up to one slice for ready sockets; a wait interrupted by a signal is
// resumed for what is left of the slice.
int wait_for_sockets(std::vector<pollfd>& fds) {
    // A fixed deadline keeps repeated signals from stretching the wait: interrupted after 4 ms, it
    // goes on for at most 6 more.
    const auto until = SteadyClock::now() + kWaitSlice;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        // Clamped at 0 because poll takes a negative timeout as "wait without limit".
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left.count())));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

// A socket file left at the path would make the bind call fail with EADDRINUSE, so it is removed
// first. From the socket's creation on, errors leave through fail, which closes the descriptor.
base::Result<DumpServer> DumpServer::bind(const std::string& socket_path, PeerPolicy policy, DumpWriter writer) {
    ::unlink(socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error(system_error_text(errno));
    auto fail = [fd](base::Error e) -> base::Result<DumpServer> {
        ::close(fd);
        return e;
    };
    auto addr = socket_address(socket_path);
    if (!addr) return fail(std::move(addr).error());
    // Only this user may connect: the socket file is created 0600.
    const mode_t old_mask = ::umask(0177);
    // The umask belongs to the whole process, so it is changed just around this call and put back
    // even when the call fails.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return fail(base::Error(system_error_text(bind_errno)));
    if (::listen(fd, 128) != 0) return fail(base::Error(system_error_text(errno)));
    // A client may vanish between poll and accept4; on a blocking socket accept4 would then hang
    // the serving thread.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(base::Error(system_error_text(errno)));
    return DumpServer(fd, socket_path, policy, std::move(writer));
}

DumpServer::DumpServer(DumpServer&& o) noexcept
    : listen_fd_(o.listen_fd_),
      path_(std::move(o.path_)),
      policy_(o.policy_),
      writer_(std::move(o.writer_)),
      keep_file_(o.keep_file_) {
    o.listen_fd_ = -1;
    // A moved-from string may still hold text; cleared, it keeps the old object's destructor from
    // unlinking the socket file now owned by the new one.
    o.path_.clear();
}

DumpServer::~DumpServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!path_.empty() && !keep_file_) ::unlink(path_.c_str());
}

// Handler and writer run on the calling thread, so no connection is served while they work.
// Success means the stop flag or a Stop verdict ended the loop; an error means a failed poll or an
// undecodable dump request.
base::Result<void> DumpServer::serve(DumpHandler& handler, const std::atomic<bool>& stop) {
    std::vector<Connection> open;
    // Closes without calling client_disconnected, unlike drop.
    auto close_all = [&open] {
        for (const auto& c : open) release_socket(c.fd, false);
        open.clear();
    };
    auto find = [&open](int fd) {
        for (std::size_t i = 0; i < open.size(); ++i)
            if (open[i].fd == fd) return static_cast<std::ptrdiff_t>(i);
        return static_cast<std::ptrdiff_t>(-1);
    };
    // Takes a connection out of the list and closes it; the handler's answer.
    auto drop = [&](std::ptrdiff_t i) {
        const int fd = open[static_cast<std::size_t>(i)].fd;
        open.erase(open.begin() + i);
        // Called after the erase, so the count leaves out the connection being dropped.
        const Verdict v = handler.client_disconnected(open.size());
        release_socket(fd, false);
        return v;
    };

    while (true) {
        if (stop.load()) break;
        std::vector<pollfd> fds;
        // The listener stays at index 0 and connections follow from 1; the loop below relies on
        // this.
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
        if (wait_for_sockets(fds) < 0) {
            const int err = errno;
            close_all();
            return base::Error(system_error_text(err));
        }

        // Takes one connection per round; others waiting keep the listener ready for the next
        // poll. The new one is not in fds yet, so it is first read in the next round.
        if ((fds[0].revents & POLLIN) != 0) {
            sockaddr_storage peer_addr{};
            socklen_t len = sizeof peer_addr;
            const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer_addr), &len, SOCK_CLOEXEC);
            if (fd >= 0) {
                const auto cred = peer_credentials(fd);
                const bool admitted = peer_addr.ss_family == AF_UNIX && cred && cred->uid == policy_.uid &&
                                      (!policy_.agent_pid || cred->pid == *policy_.agent_pid);
                if (!admitted) {
                    ::close(fd);
                } else {
                    set_socket_timeouts(fd, kPeerTimeout);
                    open.push_back({fd, cred->pid});
                    if (handler.client_connected(open.size()) == Verdict::Stop) break;
                }
            }
        }

        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            // Looked up by descriptor because earlier passes may have shortened the list: with 5,
            // 7 and 9 open, dropping 5 moves 7 from index 1 to 0.
            const std::ptrdiff_t i = find(fds[k].fd);
            if (i < 0) continue;
            // A copy, since erasing from the list would invalidate a reference.
            const Connection conn = open[static_cast<std::size_t>(i)];

            std::uint8_t head[kHeaderSize] = {};
            ssize_t n;
            // Peeking leaves the header queued, so the body can be sized before both are read in
            // one call. A closed peer gives 0 here and is dropped below.
            do n = ::recv(conn.fd, head, sizeof head, MSG_PEEK | MSG_WAITALL);
            while (n < 0 && errno == EINTR);
            const auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(head, kHeaderSize));
            if (n != static_cast<ssize_t>(kHeaderSize) || header.length > kMaxBodyLength) {
                if (drop(i) == Verdict::Stop) {
                    close_all();
                    return {};
                }
                continue;
            }
            std::vector<std::uint8_t> body;
            if (header.length != 0) {
                body = handler.message_buffer();
                body.assign(header.length, 0);
            }
            iovec parts[2] = {{head, sizeof head}, {body.data(), body.size()}};
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = body.empty() ? 1 : 2;
            do n = ::recvmsg(conn.fd, &msg, MSG_WAITALL);
            while (n < 0 && errno == EINTR);
            // A dump request must bring 8 + 20 = 28 bytes; a timeout or a peer closing midway
            // gives fewer and drops the connection.
            if (n != static_cast<ssize_t>(kHeaderSize + body.size())) {
                if (drop(i) == Verdict::Stop) {
                    close_all();
                    return {};
                }
                continue;
            }

            if (header.kind == static_cast<std::uint32_t>(MessageKind::Ping)) {
                // drop runs only when the send failed; otherwise the connection stays open for
                // more messages.
                if (!send_header(conn.fd, MessageKind::Pong) && drop(i) == Verdict::Stop) {
                    close_all();
                    return {};
                }
                continue;
            }
            if (header.kind == static_cast<std::uint32_t>(MessageKind::Pong)) continue;
            if (header.kind != static_cast<std::uint32_t>(MessageKind::DumpRequest)) {
                handler.user_message(header.kind - kFirstUserKind, std::move(body));
                continue;
            }

            // A dump request: its connection serves no other message.
            open.erase(open.begin() + i);
            auto request = decode_dump_request(body);
            if (!request) {
                // This connection has already left the list, so close_all would miss it.
                release_socket(conn.fd, false);
                close_all();
                return std::move(request).error();
            }
            // Stays so when the handler supplies no file, as dump_result is then not called.
            Verdict verdict = Verdict::KeepServing;
            if (static_cast<pid_t>(request->process_id) != conn.pid) {
                // Only a process's own dump may be asked for: refused, and
                // not acknowledged, so the client does not take it for done.
                verdict = handler.dump_result(base::Error(fmt::format(
                    "dump request names process {} but comes from process {}", request->process_id, conn.pid)));
            } else {
                if (auto file = handler.create_dump_file()) {
                    // With no writer set, the file goes to the handler as it was created. On
                    // success the handler receives the file; after a failed write the descriptor
                    // is closed here and only the error is passed on.
                    auto written = writer_ ? writer_(file->fd, *request) : base::Result<void>{};
                    if (written) {
                        verdict = handler.dump_result(std::move(*file));
                    } else {
                        ::close(file->fd);
                        verdict = handler.dump_result(std::move(written).error());
                    }
                }
                (void)send_header(conn.fd, MessageKind::DumpAck);
            }
            if (verdict == Verdict::Stop) {
                release_socket(conn.fd, false);
                close_all();
                return {};
            }
            // As in drop, the handler hears of the departure before the socket is released.
            const Verdict after = handler.client_disconnected(open.size());
            release_socket(conn.fd, false);
            if (after == Verdict::Stop) {
                close_all();
                return {};
            }
        }
    }
    // Reached by the stop flag or by a Stop verdict on a new connection.
    close_all();
    return {};
}

}  // namespace kestro_vadu::dump_protocol
