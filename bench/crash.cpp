// Crash benchmark driver, run by bench/run-crash.sh:
//
//   target DUMPS THREADS MIB [arm]   a stand-in agent: with "arm", crash
//                                    capture armed with the real dump service
//                                    (prints "handshake_ms"); THREADS threads
//                                    in all and MIB MiB resident; prints
//                                    "ready", then waits to be killed
//   crash DUMPS THREADS MIB          starts an armed target, sends it SIGSEGV
//                                    and waits for its end, which comes once
//                                    the dump is on disk; prints
//                                    "crash_to_dump_ms" and "dump_bytes"
//   peer THREADS MIB FILE            starts an unarmed target and has LLDB
//                                    write a minidump of its stacks; prints
//                                    "peer_ms" and "peer_bytes"
//
// A leading "one-core" pins every process to the first allowed CPU.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_capture.h"

// Times how long a crashing process takes to leave its dump, and how long LLDB takes to write one
// of a similar process. The program starts itself again as the target, with the output sent to a
// file, and polls that file until the target reports ready; only then does the clock start. The
// crash mode sends a signal and waits for the target's end, while the peer mode lets LLDB attach
// and kills the target afterwards. CPU pinning comes first, since children inherit it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Does not return once it is ready; it gives 3 if capture was asked for and could not be armed.
// Arming comes before the memory and the threads, so the handshake time does not include them.
int target(const std::string& dumps, int threads, long mib, bool arm) {
    if (arm) {
        auto plan = kestro_vadu::crash::default_launch_plan(dumps, {});
        if (!plan) return 3;
        // The handler is looked for beside this program's own directory: from /b/bench/tool the
        // two parent steps lead to /b, and so to /b/bin/kestro-edit-crash-handler.
        plan->program =
            fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "kestro-edit-crash-handler";
        const auto t = Clock::now();
        kestro_vadu::crash::install_crash_handler(*plan);
        std::printf("handshake_ms %.3f\n", ms_since(t));
        if (!kestro_vadu::crash::crash_capture_armed()) return 3;
    }
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    auto* mem = static_cast<char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Anonymous memory becomes resident only when written, so one byte in every 4096 is touched: 2
    // MiB takes 512 writes.
    for (std::size_t i = 0; i < bytes; i += 4096) mem[i] = static_cast<char>(i);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> pool;
    // Counts from 1 because the main thread is one of the total: 8 threads means 7 started here.
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] {
            std::unique_lock lk(mu);
            // The condition is never true, so a thread woken without cause goes back to waiting.
            cv.wait(lk, [] { return false; });
        });
    std::printf("ready\n");
    // Output to a file is buffered and this process never exits normally, so without the flush the
    // parent would see neither the handshake line nor "ready".
    std::fflush(stdout);
    while (true) ::pause();
}

pid_t start(const std::vector<std::string>& argv, const fs::path& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating drops the "ready" of an earlier run. The actions run in order, so standard error
    // is then made a copy of the newly opened file.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Reads the whole file anew every 10 ms, up to 6000 times, so it gives up after about a minute and
// returns an empty string. Otherwise it returns all the text, including what was printed before
// "ready".
std::string wait_ready(const fs::path& out) {
    for (int i = 0; i < 6000; ++i) {
        std::ifstream f(out);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        if (text.find("ready\n") != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Adds up every .dmp file directly in the directory, those of earlier runs included; the target's
// own output there ends in .out and is not counted.
std::uintmax_t dump_bytes(const fs::path& dumps) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dumps))
        if (e.path().extension() == ".dmp") total += e.file_size();
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "one-core") {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        // The lowest CPU this process may use, which need not be 0: when 2 to 5 are allowed it is
        // 2.
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        sched_setaffinity(0, sizeof set, &set);
        // With the prefix gone, the mode and its arguments stand at the same places whether pinned
        // or not.
        a.erase(a.begin());
    }
    if (a.size() < 3) return 2;
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (a[0] == "target") return target(a[1], std::stoi(a[2]), std::stol(a[3]), a.size() > 4 && a[4] == "arm");
    if (a[0] == "crash") {
        const fs::path dumps = a[1], out = dumps / "target.out";
        fs::create_directories(dumps);
        const pid_t pid = start({self, "target", dumps.string(), a[2], a[3], "arm"}, out);
        const std::string text = wait_ready(out);
        // Passes on only what came before "ready", the handshake line.
        std::printf("%s", text.substr(0, text.find("ready")).c_str());
        const auto t = Clock::now();
        ::kill(pid, SIGSEGV);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::printf("crash_to_dump_ms %.3f\ndump_bytes %ju\n", ms_since(t), dump_bytes(dumps));
        return 0;
    }
    if (a[0] == "peer") {
        const fs::path file = a[3], out = file.parent_path() / "peer-target.out";
        // The "-" fills the place of the dump directory, which an unarmed target does not use.
        const pid_t pid = start({self, "target", "-", a[1], a[2]}, out);
        wait_ready(out);
        const std::string cmd = "lldb-16 --no-lldbinit --batch -p " + std::to_string(pid) +
                                " -o 'process save-core --plugin-name=minidump --style stack " + file.string() +
                                "' >/dev/null 2>&1";
        // The time includes LLDB's own start and its attaching to the target.
        const auto t = Clock::now();
        const int rc = std::system(cmd.c_str());
        const double took = ms_since(t);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // With an error code, file_size does not throw when the file is absent but returns the
        // largest value of its type; peer_rc, 0 on success, is printed beside it.
        std::error_code ec;
        std::printf("peer_ms %.3f\npeer_bytes %ju\npeer_rc %d\n", took, fs::file_size(file, ec), rc);
        return 0;
    }
    return 2;
}
