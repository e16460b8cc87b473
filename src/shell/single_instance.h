#pragma once
// One running agent per user. The first start holds a lock file and listens
// on a Unix socket in a private folder; a later start finds the lock taken,
// hands its command line and working folder to the running agent over the
// socket and ends. The folder is 0700 and owned by the user, the socket 0600,
// and the running agent accepts a hand-over only from a peer of its own user.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::shell {

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// The folder both starts find: "kestro-vadu" in $XDG_RUNTIME_DIR when that
// is a folder of this user's alone, else `fallback` (the data folder's
// private folder for short-lived files), as platform::known_private_dir
// chooses with room for the socket's name; `fallback` when neither will do,
// which the claim then refuses with its reason. Never a folder of the
// shared temporary folder: another user could make its name first, and the
// agent would run without its check.
std::filesystem::path default_instance_dir(const std::filesystem::path& fallback);

struct InstanceClaim;
base::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Launch& self);

// The running agent's end: holds the lock and serves hand-overs on a thread
// of its own until destroyed.
class InstanceServer {
public:
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Starts accepting; each admitted hand-over is passed to the handler on
    // the server's thread. The second start hears "ok" only when the handler
    // answers true (took it); otherwise it is told the hand-over failed.
    void serve(std::function<bool(Launch)> handler);

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    friend base::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Launch& self);
    InstanceServer() = default;
    void loop(std::function<bool(Launch)> handler);

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    std::thread thread_;
};

struct InstanceClaim {
    // True when the command line went to the running agent: this process
    // must end.
    bool forwarded = false;
    // The first process's server; none when the check could not be set up
    // here (an unsafe folder, a socket that cannot be bound: logged), in
    // which case the agent runs without it.
    std::unique_ptr<InstanceServer> server;
};

// Becomes the running agent, or hands `self` to the one that runs. The only
// error: another agent holds the lock but does not take the hand-over.
base::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Launch& self);

// The hand-over message and its reading (limits and types checked).
std::string encode_launch(const Launch& launch);
base::Result<Launch> decode_launch(std::string_view text);

}  // namespace kestro_vadu::shell
