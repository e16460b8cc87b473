#pragma once
// Arms the agent for crash capture: a launcher thread starts the dump
// service beside the agent's executable, connects to its socket and pings it
// for up to 5 s, then attaches the crash hook and the panic hook. From then
// on the first crash or panic of the run asks the service for a minidump.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace kestro_vadu::crash {

inline constexpr std::string_view kTarget = "kestro_vadu_lib::crash";

// "kestro-edit-crash-handler-{pid}.sock" in the agent's private temporary
// folder (platform::private_temp_dir with `fallback`, the first of its
// folders short enough for a socket's path), which is made here.
base::Result<std::filesystem::path> dump_socket_path(pid_t pid, const std::filesystem::path& fallback);

// What one launch uses; tests replace parts of it.
struct LaunchPlan {
    std::filesystem::path program;  // the dump service
    std::filesystem::path socket_path;
    std::filesystem::path dumps_dir;
    pid_t pid = 0;
    std::chrono::milliseconds handshake = std::chrono::seconds(5);
    // Bounds the dump request at crash time (the send and the wait for the
    // acknowledgement, each).
    std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
};

// The plan of the agent: "kestro-edit-crash-handler" beside its own
// executable (empty when that cannot be read), its process id and socket
// (dump_socket_path, whose failure is the plan's).
base::Result<LaunchPlan> default_launch_plan(std::filesystem::path dumps_dir,
                                             const std::filesystem::path& temp_fallback);

// The launch itself, on the calling thread; every failure is logged once and
// leaves capture off.
void install_crash_handler(const LaunchPlan& plan);

// Starts the detached thread "crash-handler-install" running
// install_crash_handler with the default plan, unless capture is armed. Also
// gives the calling (main) thread its own signal stack. Both folders are
// asked for on that thread.
void spawn_crash_handler_install(std::function<std::filesystem::path()> dumps_dir,
                                 std::function<std::filesystem::path()> temp_fallback);

// True once the crash hook is attached and the service answered.
bool crash_capture_armed();

}  // namespace kestro_vadu::crash
