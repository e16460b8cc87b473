/*
 * Spawns a program with a merged environment and both its output streams in one file, then polls
 * for its end, its ready text and the deadline. The file is the only channel back from the child:
 * readiness is found by rereading it, and the final text is taken from it once the child is
 * reaped. Dumps are listed last, so they include what was written up to the child's end. The
 * remaining helpers run command-line tools through a shell and hand back their text for the tests
 * to search.
 */
#include "crash_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestro_vadu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as empty, which the polling loop takes as "not ready yet".
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Yields standard output only, without the exit status: a command that could not start and one
// that printed nothing both give an empty string.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
    ::pclose(p);
    return out;
}

}  // namespace

// The first matching line wins. The space after the key keeps "pid" from matching a longer key;
// for "crash_tid 4242" the key has 9 characters, so the value starts at index 10. A missing key
// gives an empty string.
std::string CrashRun::value(const std::string& key) const {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

CrashRun run_crashing(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& dumps,
                      const fs::path& output, const std::string& ready, const std::function<void(pid_t)>& while_running,
                      std::chrono::seconds limit) {
    // Later entries replace earlier ones of the same name.
    std::map<std::string, std::string> merged;
    // The name ends at the first '=', so later ones stay in the value:
    // "ASAN_OPTIONS=handle_segv=0" is filed under ASAN_OPTIONS. An entry without '=' is dropped.
    auto add = [&merged](const std::string& entry) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry;
    };
    // Inherited entries go in first so that the caller's win. The caller can blank a variable with
    // "NAME=" but cannot remove it.
    for (char** e = environ; *e != nullptr; ++e) add(*e);
    for (const auto& e : env) add(e);
    // The sanitizers' own handlers would report these signals in place of
    // the crash capture under test.
    add("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0");
    std::vector<std::string> all_env;
    for (const auto& [name, entry] : merged) all_env.push_back(entry);
    // These arrays only point into argv and all_env, so all_env must be complete before its
    // pointers are taken: growing it later could move the strings.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : all_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so standard error joins the output file opened just
    // before and shares its offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // No PATH search is made, so argv[0] must be a path. An error comes back as the result, not in
    // errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CrashRun run;
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) return run;

    const auto until = std::chrono::steady_clock::now() + limit;
    // With no ready text the callback counts as done and is never called.
    bool signalled = ready.empty();
    int status = 0;
    while (true) {
        // Checked before the callback, so the pid passed on belongs to a child not yet reaped and
        // cannot have been reused.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (!signalled && read_text(output).find(ready) != std::string::npos) {
            signalled = true;
            if (while_running) while_running(pid);
        }
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << argv[0] << " did not end in time";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
    run.output = read_text(output);
    // With the error code, a dumps folder that was never made gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dumps, ec))
        if (e.path().extension() == ".dmp") run.dumps.push_back(e.path());
    return run;
}

std::string build_id_of(const fs::path& elf) {
    const std::string out = run_command("readelf -n '" + elf.string() + "' 2>/dev/null");
    const auto at = out.find("Build ID: ");
    if (at == std::string::npos) return {};
    // The label "Build ID: " is 10 characters long, so the hex digits start right after it.
    std::string id = out.substr(at + 10);
    return id.substr(0, id.find_first_of(" \n"));
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two hex digits and the terminating zero; the bytes 0x0a, 0xff give "0aff".
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::string lldb_on(const fs::path& dump, const std::vector<std::string>& commands) {
    // Skipping the init file keeps a user's own LLDB settings out of the text the tests search,
    // and the time limit of 120 seconds ends a debugger that hangs.
    std::string cmd = "timeout 120 lldb-16 --no-lldbinit --batch -c '" + dump.string() + "'";
    for (const auto& c : commands) cmd += " -o '" + c + "'";
    return run_command(cmd + " 2>&1");
}

}  // namespace kestro_vadu::testing
