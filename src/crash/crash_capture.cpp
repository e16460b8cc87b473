/*
 * Starts a helper process and hooks crashes once that helper has answered, so that a failing
 * process can ask it for a dump. A detached thread builds the launch plan and carries it out. The
 * order matters: the helper needs its private folder first, then permission to trace this process,
 * then a connection with an answered ping, and the hook comes last. Two process-wide pointers keep
 * the client and the hook alive, and the hook pointer doubles as the armed state that the panic
 * handler reads.
 */
#include "crash/crash_capture.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/flags.h"
#include "base/log.h"
#include "crash/panic_hook.h"
#include "dump_protocol/client.h"
#include "dump_protocol/messages.h"
#include "platform/crash_hook.h"
#include "platform/private_files.h"
#include "platform/process_launch.h"
#include "platform/program_location.h"

namespace kestro_vadu::crash {

namespace fs = std::filesystem;
namespace dp = dump_protocol;
using dump_protocol::DumpClient;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Gives the new helper time to open its socket. A handshake of 5 s allows about 250 attempts at
// most.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// A ping answered this late no longer matters; an attempt never waits less.
constexpr auto kMinPingWait = std::chrono::milliseconds(50);

// Both set once and kept for the life of the process: the connection the
// crash callback speaks on, and the attached hook (capture is armed exactly
// when it is set).
std::atomic<std::shared_ptr<DumpClient>*> g_dump_client{nullptr};
std::atomic<platform::CrashHook*> g_crash_hook{nullptr};

platform::CrashAnswer crash_callback(const DumpClient& client, const platform::CrashContext& ctx) {
    // Checked before anything is sent, so a crash during shutdown requests no dump and is left to
    // the platform's other handling.
    if (agent::event_loop_ended().load()) return platform::CrashAnswer::NotHandled;
    // Inside the failing process: one send and one bounded receive on the
    // connection opened at start-up; a failure changes nothing.
    (void)client.request_dump_in_crash({ctx.exception_pointers, ctx.process_id, ctx.thread_id, ctx.exception_code});
    return platform::CrashAnswer::Handled;
}

}  // namespace

base::Result<fs::path> dump_socket_path(pid_t pid, const fs::path& fallback) {
    const std::string name = fmt::format("kestro-edit-crash-handler-{}.sock", pid);
    // The folder may use what the socket path limit leaves after the name and one slash. For
    // process 1234 the name has 35 characters, so the folder gets the limit less 36.
    auto folder = platform::private_temp_dir(fallback, dp::kMaxSocketPath - name.size() - 1);
    if (!folder) return folder;
    return *folder / name;
}

base::Result<LaunchPlan> default_launch_plan(fs::path dumps_dir, const fs::path& temp_fallback) {
    LaunchPlan plan;
    // Without a readable path the program stays empty, which install_crash_handler treats as a
    // missing helper rather than as a failed plan.
    if (auto self = platform::executable_path(); self && self->has_parent_path())
        plan.program = self->parent_path() / "kestro-edit-crash-handler";
    plan.pid = ::getpid();
    auto socket = dump_socket_path(plan.pid, temp_fallback);
    if (!socket) return std::move(socket).error();
    plan.socket_path = std::move(*socket);
    plan.dumps_dir = std::move(dumps_dir);
    return plan;
}

bool crash_capture_armed() {
    return g_crash_hook.load() != nullptr;
}

void install_crash_handler(const LaunchPlan& plan) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing.
    if (plan.program.empty() || !fs::exists(plan.program, ec)) {
        base::log::warn(kTarget,
                        "[CRASH] Sidecar binary not found next to the main executable; crash capture disabled");
        return;
    }
    ::unlink(plan.socket_path.c_str());
    base::log::info(kTarget, "[CRASH] Launching sidecar: {} (socket={}, dumps={})", plan.program.string(),
                    plan.socket_path.string(), plan.dumps_dir.string());
    // The socket's folder admits this user only; the service checks each
    // peer's credentials on top of that.
    if (auto r = platform::ensure_private_dir(plan.socket_path.parent_path()); !r) {
        base::log::warn(kTarget, "[CRASH] Failed to spawn sidecar: {}", r.error().text);
        return;
    }
    // The helper receives its arguments by position: socket, process id, dump folder.
    auto child = platform::start_program(
        plan.program, {plan.socket_path.string(), std::to_string(plan.pid), plan.dumps_dir.string()});
    if (!child) {
        base::log::warn(kTarget, "[CRASH] Failed to spawn sidecar: {}", child.error().text);
        return;
    }
    // Linux can restrict tracing to a process's own descendants. The helper is a child, so its
    // parent has to admit it before any dump is requested.
    platform::allow_tracing_by(*child);

    // One deadline covers all attempts together, not each one.
    const auto deadline = SteadyClock::now() + plan.handshake;
    std::shared_ptr<DumpClient> client;
    while (true) {
        auto connected = DumpClient::connect(plan.socket_path.string());
        std::optional<base::Error> failure;
        bool ping_failed = false;
        if (connected) {
            // The wait for the answer is bounded by what is left of the
            // handshake, so a service that accepts and never answers cannot
            // hold this thread.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            // With 10 ms left the wait is still 50 ms, so the handshake can run slightly past its
            // deadline.
            connected->set_timeout(std::max<std::chrono::milliseconds>(left, kMinPingWait));
            if (auto pinged = connected->ping(); pinged) {
                client = std::make_shared<DumpClient>(std::move(*connected));
                break;
            } else {
                failure = pinged.error();
                // Remembers which step failed last, since the final warning tells a silent helper
                // from an unreachable one.
                ping_failed = true;
            }
        } else {
            failure = connected.error();
        }
        // Tested after the attempt, so at least one is made even with a handshake of zero.
        if (SteadyClock::now() >= deadline) {
            if (ping_failed)
                base::log::warn(kTarget, "[CRASH] Sidecar did not respond to ping: {}", failure->text);
            else
                base::log::warn(kTarget, "[CRASH] Could not connect to sidecar: {}", failure->text);
            return;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    // Replaces the leftover handshake wait, which may be as short as 50 ms, before the crash
    // callback can use the client.
    client->set_timeout(plan.request_timeout);

    // The callback holds its own share of the client, so the connection lasts as long as the hook
    // does.
    auto hook = platform::attach_crash_hook(
        [client](const platform::CrashContext& ctx) { return crash_callback(*client, ctx); });
    if (!hook) {
        base::log::warn(kTarget, "[CRASH] Failed to attach native crash handler: {}", hook.error().text);
        return;
    }
    g_dump_client.store(new std::shared_ptr<DumpClient>(client));
    // Ownership is given up so that no destructor runs on the hook at exit. This store must come
    // before install_panic_hook, whose handler requests a dump only when capture is armed.
    g_crash_hook.store(hook->release());
    install_panic_hook();
    base::log::info(kTarget, "[CRASH] Out-of-process crash handler installed");
}

void spawn_crash_handler_install(std::function<fs::path()> dumps_dir, std::function<fs::path()> temp_fallback) {
    if (crash_capture_armed()) return;
    // An alternate signal stack belongs to a single thread, so this runs on the caller and not
    // inside the lambda. It lets a signal handler run even when the normal stack has overflowed.
    platform::install_alternate_signal_stack();
    try {
        // The detached thread can outlive this call, so it owns both functions.
        std::thread([dumps_dir = std::move(dumps_dir), temp_fallback = std::move(temp_fallback)] {
            // Thread names hold 15 bytes.
            ::pthread_setname_np(::pthread_self(), "crash-handler-i");
            // A missing function simply gives an empty path.
            auto plan =
                default_launch_plan(dumps_dir ? dumps_dir() : fs::path(), temp_fallback ? temp_fallback() : fs::path());
            if (!plan) {
                base::log::warn(kTarget, "[CRASH] Failed to spawn sidecar: {}", plan.error().text);
                return;
            }
            install_crash_handler(*plan);
        }).detach();
    } catch (const std::system_error& e) {
        // Failure to start the thread reaches the caller as an exception, unlike launch failures,
        // which are only logged.
        throw std::runtime_error(fmt::format("failed to spawn crash-handler-install thread: {}", e.what()));
    }
}

}  // namespace kestro_vadu::crash
