/*
 * Runs the dump service beside the agent. crash_handler_main takes the socket path, process id and
 * dump folder from its arguments, binds the server and serves dump requests. When a process id was
 * given, a detached watcher thread shares an atomic flag with the server loop and sets it once
 * that process has ended. DumpFileSink supplies the file for a dump and later reports the outcome
 * and closes the file.
 */
#include "service/service_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/private_files.h"
#include "service/minidump_writer.h"

namespace kestro_vadu::dump_service {

namespace fs = std::filesystem;
namespace dp = dump_protocol;

namespace {

void line(const std::string& text) {
    std::fprintf(stderr, "[kestro-edit-crash-handler] %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is removed, so that a lone "+" is refused too.
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the text is. 4294967295 passes; 4294967296 is
        // refused at its last digit.
        if (v > 0xFFFFFFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

fs::path default_dump_folder() {
    const auto local = platform::local_app_data_folder();
    return (local ? *local : fs::path(".")) / "Kestro Vadu" / "Dumps";
}

std::string dump_file_name(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
    // The remainder is padded to nine digits: 1000000005 ns after the epoch gives second 1 and the
    // suffix 000000005. This tells dumps of the same second apart and keeps them in order when
    // sorted by name.
    return fmt::format("kestro-edit-{}-{:09}.dmp", text, ns % 1'000'000'000);
}

void watch_parent_process(pid_t pid, std::shared_ptr<std::atomic<bool>> stop_requested,
                          std::chrono::milliseconds period) {
    const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    while (true) {
        std::this_thread::sleep_for(period);
        // A process descriptor turns readable once its process has ended,
        // also while it waits, as a zombie, for its parent to collect it.
        pollfd p{pidfd, POLLIN, 0};
        // With a zero timeout poll returns 0 while the process runs, so the sleep alone paces the
        // loop. A missing descriptor also ends the loop after one period, so the service does not
        // outlive an agent it cannot watch.
        if (pidfd < 0 || ::poll(&p, 1, 0) != 0) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    stop_requested->exchange(true);
}

base::Result<dp::DumpFile> DumpFileSink::create_dump_file() {
    const fs::path path = folder_ / dump_file_name(std::chrono::system_clock::now());
    // Dumps hold the agent's memory: only the user may read them, and an
    // existing file or link of that name is never reused.
    const int fd = platform::create_private_file(path);
    if (fd < 0) return base::Error(dp::system_error_text(errno));
    return dp::DumpFile{fd, path};
}

dp::Verdict DumpFileSink::dump_result(base::Result<dp::DumpFile> dump) {
    if (dump) {
        line(fmt::format("wrote {}", dump->path.string()));
        ::close(dump->fd);
    } else {
        line(fmt::format("dump error: {}", dump.error().text));
    }
    // A failed dump gets the same verdict as a written one, so that later requests can still be
    // served.
    return dp::Verdict::KeepServing;
}

void DumpFileSink::user_message(std::uint32_t, std::vector<std::uint8_t>) {}

// Exit codes: 0 when serving ends normally, 2 without a socket path, 3 when binding fails, 4 when
// serving fails and 101 when the watcher thread cannot be started.
int crash_handler_main(const std::vector<std::string>& args) {
    // A peer that goes away while it is answered must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    if (args.empty()) {
        line("missing socket path argument");
        return 2;
    }
    const std::string& socket_path = args[0];
    std::optional<std::uint32_t> parsed_pid;
    if (args.size() > 1) parsed_pid = parse_process_id(args[1]);
    // A missing or malformed id is not an error: the policy then names no agent process and no
    // watcher is started, so nothing here sets the stop flag.
    const pid_t agent_pid = parsed_pid ? static_cast<pid_t>(*parsed_pid) : -1;
    const fs::path dump_folder = args.size() > 2 ? fs::path(args[2]) : default_dump_folder();
    std::error_code ec;
    fs::create_directories(dump_folder, ec);

    dp::PeerPolicy policy{::getuid(), std::nullopt};
    if (parsed_pid) policy.agent_pid = agent_pid;
    auto server = dp::DumpServer::bind(socket_path, policy, &write_minidump);
    if (!server) {
        line(fmt::format("failed to bind socket: {}", server.error().text));
        return 3;
    }

    // Ownership is shared because the detached watcher may still be sleeping when this function
    // returns; a plain local flag would be gone by the time it stores to it.
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    if (parsed_pid) {
        try {
            std::thread(watch_parent_process, agent_pid, stop_requested, std::chrono::milliseconds(2000)).detach();
        } catch (const std::system_error& e) {
            line(fmt::format("failed to spawn thread: {}", e.what()));
            return 101;
        }
    }

    DumpFileSink sink(dump_folder);
    auto served = server->serve(sink, *stop_requested);
    if (!served) {
        line(fmt::format("server loop error: {}", served.error().text));
        server->keep_socket_file();
        return 4;
    }
    return 0;
}

}  // namespace kestro_vadu::dump_service
