#pragma once
// The dump service's end of the dump socket: a listening Unix socket served
// on one thread, one message at a time. Pings are answered; a dump request
// is written by the dump writer into a file the handler provides, then
// acknowledged, and its connection closed.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dump_protocol/messages.h"

namespace kestro_vadu::dump_protocol {

enum class Verdict { KeepServing, Stop };

// A dump file open for writing, with its path. Whoever holds it closes it.
struct DumpFile {
    int fd = -1;
    std::filesystem::path path;
};

// The callbacks through which the dump service fills the server in.
class DumpHandler {
public:
    virtual ~DumpHandler() = default;
    virtual base::Result<DumpFile> create_dump_file() = 0;
    // The written dump (its file still open: the handler closes it) or the
    // error that stopped it.
    virtual Verdict dump_result(base::Result<DumpFile> dump) = 0;
    virtual void user_message(std::uint32_t user_kind, std::vector<std::uint8_t> body) = 0;
    virtual std::vector<std::uint8_t> message_buffer() = 0;
    virtual Verdict client_connected(std::size_t open_connections) = 0;
    virtual Verdict client_disconnected(std::size_t open_connections) = 0;
};

// Writes the minidump of the process a request names into the open file.
using DumpWriter = std::function<base::Result<void>(int fd, const DumpRequest& request)>;

// Whom the server talks to: peers of this user only and, when the agent's
// process id is known, that process only. A dump request must name the
// process that sent it.
struct PeerPolicy {
    uid_t uid = 0;
    std::optional<pid_t> agent_pid;
};

class DumpServer {
public:
    // Deletes any file at the path, then creates, binds (the socket file is
    // 0600) and listens. Fails with a path text or the system's error.
    static base::Result<DumpServer> bind(const std::string& socket_path, PeerPolicy policy, DumpWriter writer);

    DumpServer(DumpServer&& o) noexcept;
    DumpServer& operator=(DumpServer&&) = delete;
    DumpServer(const DumpServer&) = delete;
    DumpServer& operator=(const DumpServer&) = delete;
    // Closes the listening socket and deletes the socket file.
    ~DumpServer();

    // Serves until the stop flag is seen set (looked at every 10 ms at the
    // latest) or a callback answers Stop (both: success), or until the wait
    // for sockets fails or a dump request is too short (the error). Every
    // connection still open is closed when it returns.
    base::Result<void> serve(DumpHandler& handler, const std::atomic<bool>& stop);

    const std::string& socket_path() const { return path_; }

    // Leaves the socket file in place (the process ends on an error of the
    // loop without releasing the server).
    void keep_socket_file() { keep_file_ = true; }

private:
    DumpServer(int fd, std::string path, PeerPolicy policy, DumpWriter writer)
        : listen_fd_(fd), path_(std::move(path)), policy_(policy), writer_(std::move(writer)) {}
    int listen_fd_ = -1;
    std::string path_;
    PeerPolicy policy_;
    DumpWriter writer_;
    bool keep_file_ = false;
};

}  // namespace kestro_vadu::dump_protocol
