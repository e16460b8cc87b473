// The launch of the dump service and its handshake, run in the test's own
// process with stand-in services: each failure is logged once and leaves
// capture off.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "crash/crash_capture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestro_vadu::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Launch {
    testing::TempDir dir;
    testing::LogCapture log;
    LaunchPlan plan;

    Launch() {
        // The "private" folder is not made here, so a test can tell whether the launch made it.
        plan.socket_path = dir.path() / "private" / "d.sock";
        plan.dumps_dir = dir.path() / "dumps";
        plan.pid = ::getpid();
        plan.handshake = 1500ms;
    }
    // A stand-in service: a shell script that gets the three arguments. It
    // is stopped by its pid at the end, as it would outlive the test.
    void script(const std::string& body) {
        plan.program = dir.path() / "service.sh";
        // The pid is written before the body runs, and a body that uses exec keeps that pid, so
        // the file names the final process. The output is redirected so that a service left
        // running does not hold the test's own output open. The temporary stream closes at the end
        // of the statement, so the script is complete before it is started.
        std::ofstream(plan.program) << "#!/bin/sh\necho $$ > '" << (dir.path() / "service.pid").string()
                                    << "'\nexec >/dev/null 2>&1\n"
                                    << body << "\n";
        fs::permissions(plan.program, fs::perms::owner_all);
    }
    // Gives 0 when no script ran or the file is gone. Callers must test for that, since kill()
    // with pid 0 signals the test's whole process group.
    pid_t service_pid() const {
        std::ifstream f(dir.path() / "service.pid");
        pid_t pid = 0;
        f >> pid;
        return pid;
    }
    // The body runs before the members are destroyed, so the folder with the pid file still exists
    // here.
    ~Launch() {
        if (const pid_t pid = service_pid(); pid > 0) ::kill(pid, SIGKILL);
    }
    std::vector<std::string> crash_lines() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.find("[CRASH]") != std::string::npos) {
                // Drops whatever the log puts before the tag, so that tests can compare whole
                // messages.
                std::string line = l.substr(l.find("[CRASH]"));
                while (!line.empty() && line.back() == '\n') line.pop_back();
                out.push_back(line);
            }
        return out;
    }
};

TEST(CrashLaunch, without_the_service_beside_the_agent_nothing_starts) {
    Launch l;
    // Nothing creates this file, so the program is missing from an otherwise usable plan.
    l.plan.program = l.dir.path() / "kestro-edit-crash-handler";
    install_crash_handler(l.plan);
    EXPECT_EQ(l.crash_lines(),
              (std::vector<std::string>{
                  "[CRASH] Sidecar binary not found next to the main executable; crash capture disabled"}));
    // The missing program is noticed before any folder is made for the socket.
    EXPECT_FALSE(fs::exists(l.plan.socket_path.parent_path()));
    EXPECT_FALSE(crash_capture_armed());
}

TEST(CrashLaunch, a_service_that_never_listens_is_given_up_after_the_deadline) {
    Launch l;
    // With exec the sleep takes over the shell's pid, so the destructor's signal reaches the sleep
    // itself.
    l.script("exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    install_crash_handler(l.plan);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that connecting is retried for the whole handshake time and not given
    // up at the first refusal; the upper one leaves 1.5 seconds for a slow machine.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 3000ms);
    const auto lines = l.crash_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Compares the start of the line only. The socket file never appears, so the last connection
    // error is ENOENT, number 2.
    EXPECT_EQ(lines[1].rfind("[CRASH] Could not connect to sidecar: No such file or directory (os error 2)", 0), 0u)
        << lines[1];
    EXPECT_FALSE(crash_capture_armed());
    // The service is left to run; it ends with the agent.
    ASSERT_GT(l.service_pid(), 0);
    // Signal 0 delivers nothing and only asks whether the process exists; the 30 second sleep is
    // far from over.
    EXPECT_EQ(::kill(l.service_pid(), 0), 0);
}

TEST(CrashLaunch, a_service_that_ends_is_reaped_and_lingers_as_no_zombie) {
    Launch l;
    // This service never listens, so the launch uses up the whole handshake time; a short one
    // keeps the test quick.
    l.plan.handshake = 300ms;
    l.script("exit 0");
    install_crash_handler(l.plan);
    EXPECT_FALSE(crash_capture_armed());
    const pid_t pid = l.service_pid();
    ASSERT_GT(pid, 0);
    // A zombie still takes signals; a reaped process is gone.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s));
    // Without the file service_pid() gives 0, and the destructor sends no signal.
    fs::remove(l.dir.path() / "service.pid");  // its number may be another's by now
}

TEST(CrashLaunch, a_service_answering_pings_wrongly_is_given_up_after_the_deadline) {
    Launch l;
    // The shell passes the socket path on as "$1", outside the quoted Python code. The service
    // listens and answers, so the launch gets past connecting and fails on the content of the
    // reply, which has its own message.
    l.script(R"(exec /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
while True:
    c, _ = s.accept(); c.recv(8); c.send(bytes([7, 0, 0, 0, 0, 0, 0, 0]))
' "$1")");
    install_crash_handler(l.plan);
    const auto lines = l.crash_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "[CRASH] Sidecar did not respond to ping: protocol error occurred: received invalid response to ping");
    EXPECT_FALSE(crash_capture_armed());
}

TEST(CrashLaunch, a_late_service_is_reached_and_a_stale_socket_file_removed_first) {
    Launch l;
    fs::create_directories(l.plan.socket_path.parent_path());
    std::ofstream(l.plan.socket_path) << "stale";
    // Leaves ample time for the one second the script sleeps before the real service starts.
    l.plan.handshake = 5s;
    // The script looks for the socket path first thing, before the sleep. If a file is there it
    // writes "seen" one level above the socket's folder, which is the test's own folder. Then exec
    // hands all arguments unchanged to the real service.
    l.script(std::string("[ -e \"$1\" ] && echo stale > \"$(dirname \"$1\")/../seen\"\nsleep 1\nexec ") +
             KV_DUMP_SERVICE + " \"$@\"");
    install_crash_handler(l.plan);
    EXPECT_FALSE(fs::exists(l.dir.path() / "seen")) << "the old socket file was still there";
    EXPECT_TRUE(crash_capture_armed());
    const auto lines = l.crash_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[CRASH] Launching sidecar: " + l.plan.program.string() +
                            " (socket=" + l.plan.socket_path.string() + ", dumps=" + l.plan.dumps_dir.string() + ")");
    EXPECT_EQ(lines[1], "[CRASH] Out-of-process crash handler installed");
    struct stat st {};
    // The test made this folder itself with default permissions, so 0700 shows that the launch
    // tightens a folder it finds already there.
    ASSERT_EQ(::stat(l.plan.socket_path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the socket's folder is private";
    ASSERT_EQ(::stat(l.plan.socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The socket lies in the agent's private temporary folder, the first of them
// whose path leaves room for the socket's name in a socket address.
TEST(CrashLaunch, the_agents_socket_is_in_its_private_temporary_folder) {
    testing::TempDir dir;
    const fs::path run = dir.path() / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms(0700));
    testing::ScopedEnv env("XDG_RUNTIME_DIR", run.string());
    env.set("TMPDIR", (dir.path() / "tmp").string());
    fs::create_directories(dir.path() / "tmp");
    const std::string name = "kestro-edit-crash-handler-4242.sock";
    // The runtime folder wins over the folder passed in, and the socket goes into a subfolder of
    // it.
    EXPECT_EQ(dump_socket_path(4242, dir.path() / "Temp").value(), run / "kestro-vadu" / name);

    env.set("XDG_RUNTIME_DIR", std::nullopt);
    // 107 bytes is the longest path a socket address holds.
    const std::size_t room = 107 - name.size() - 1 - dir.path().string().size() - 1;
    // The two subtracted ones are the slashes. The name has 35 characters, so with a temporary
    // path of 20 the folder gets 107 - 35 - 1 - 20 - 1 = 50, and the full path is 20 + 1 + 50 + 1
    // + 35 = 107, just within the limit.
    const fs::path fits = dir.path() / std::string(room, 'f');
    const fs::path too_long = dir.path() / std::string(room + 1, 'l');
    EXPECT_EQ(dump_socket_path(4242, fits).value(), fits / name);
    auto elsewhere = dump_socket_path(4242, too_long);
    ASSERT_TRUE(elsewhere) << elsewhere.error().text;
    // The fallback is a folder directly inside TMPDIR; its name is left open, so only the level
    // above it is compared.
    EXPECT_EQ(elsewhere->parent_path().parent_path(), dir.path() / "tmp");
    // A folder whose path is too long is passed over without being created.
    EXPECT_FALSE(fs::exists(too_long));

    const auto plan = default_launch_plan("/d", dir.path() / "Temp");
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->pid, ::getpid());
    // The runtime folder is still unset and "Temp" is short enough, so the socket lies directly in
    // it, named after this process.
    EXPECT_EQ(plan->socket_path,
              dir.path() / "Temp" / ("kestro-edit-crash-handler-" + std::to_string(::getpid()) + ".sock"));
    EXPECT_EQ(plan->program.filename(), "kestro-edit-crash-handler");
    // /proc/self/exe is a link to the running program; resolving it gives the folder in which the
    // service is expected.
    EXPECT_EQ(plan->program.parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace kestro_vadu::crash
