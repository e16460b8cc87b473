// Change-detection benchmark, run by bench/run-change-detection.sh.
//
//   holders     the holder probe against `fuser FILE` on the same file, with
//               a few hundred processes running: one probe at a time (one
//               core) and one per core at once (all cores).
//   sessions    the CPU that 50 watched sessions cost between saves (save
//               watchers and close detectors with the system's probes), with
//               the /proc scan shared per tick and, as the peer, with a scan
//               of its own for every check.
//   sessions-age  the same for one probe whose scans serve calls for the
//               given milliseconds (prints the percentage alone).
//
// Prints "key value" lines; it passes or fails nothing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "platform/holders.h"
#include "retry_queue/retry_queue.h"
#include "support/fake_application.h"
#include "watcher/close_detector.h"
#include "watcher/file_watcher.h"
#include "watcher/in_use_probe.h"

// Measures what finding the holders of an open file costs, alone against fuser and as the
// background load of many watched sessions. Child processes running sleep play both the crowd that
// a /proc scan must walk and, with a document as their standard input, the programs that hold a
// file open. The mode picked in main decides how long a probe's scan may be reused: zero
// milliseconds makes each check scan for itself, while one longer-lived probe handed to every
// detector lets them share. The children must outlive the measurement and are killed and reaped
// afterwards.
extern char** environ;

namespace {

using namespace kestro_vadu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 when the spawn fails. A stdin_file is opened as the child's
// descriptor 0 and stays open as long as the child runs, which is how a plain sleep becomes a
// holder of that file.
pid_t start(const std::vector<std::string>& argv, const char* stdin_file = nullptr, bool quiet = true) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file ? stdin_file : "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which live until the spawn has returned; the
    // list must end in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Keeps n idle processes alive for as long as the object lives, so that a /proc scan has that many
// more entries to walk. They end by themselves after 600 s, which bounds how long a measurement
// among them may take.
struct Crowd {
    std::vector<pid_t> pids;
    explicit Crowd(int n) {
        for (int i = 0; i < n; ++i) pids.push_back(start({"sleep", "600"}));
    }
    ~Crowd() {
        // All are signalled before the first is waited for, so that they end side by side and not
        // one after another.
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

// Takes a copy, since it sorts. With an even count it gives the upper of the two middle values: of
// 20 samples, index 10, the eleventh smallest. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The time covers starting the process and waiting for its end as well as its own scan, which is
// what a caller of the command would pay.
double run_fuser(const fs::path& file) {
    const auto t = Clock::now();
    pid_t p = start({"fuser", file.string()});
    ::waitpid(p, nullptr, 0);
    return ms_since(t);
}

// User and system time of all threads of this process, so the watchers' and detectors' threads
// count and the sleeping children do not. For example, 1 s 500000 us of user and 0 s 250000 us of
// system time give 1 + 0.75 = 1.75.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int holders(const fs::path& work, int crowd_size, int rounds) {
    Crowd crowd(crowd_size);
    const fs::path file = work / "held.odt";
    std::ofstream(file) << "x";
    // The only process started here with the file open, so the probe is expected to report exactly
    // this pid.
    pid_t holder = start({"sleep", "600"}, file.c_str());
    // Gives the children time to be up before anything is counted or timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto probe = platform::make_system_holder_probe(std::chrono::milliseconds(0));

    int procs = 0;
    for (const auto& e : fs::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++procs;
    std::cout << "processes_running " << procs << "\n";

    // A check of the answer before the timings: it prints 1 only if the probe reports one pid and
    // that pid is the holder's, else 0.
    auto check = watcher::restart_manager_probe(file, *probe);
    std::cout << "probe_found_holder "
              << (check.pids.size() == 1 && check.pids[0] == static_cast<std::uint32_t>(holder)) << "\n";

    std::vector<double> ours, theirs;
    // Probe and fuser alternate within each round, so that a change in the machine's load falls on
    // both.
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        watcher::restart_manager_probe(file, *probe);
        ours.push_back(ms_since(t));
        theirs.push_back(run_fuser(file));
    }
    std::cout << "one_core_probe_ms " << median(ours) << "\n";
    std::cout << "one_core_fuser_ms " << median(theirs) << "\n";

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Gives calls per second over all threads: every thread makes the given number of rounds, and
    // the clock runs from before the first thread starts until the last is joined. With 8 cores
    // and 20 rounds done in 400 ms that is 160 / 0.4 = 400.
    const auto all_cores = [&](const std::function<void()>& one) {
        std::vector<std::thread> threads;
        const auto t = Clock::now();
        for (unsigned c = 0; c < cores; ++c)
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) one();
            });
        for (auto& th : threads) th.join();
        return static_cast<double>(cores) * rounds / (ms_since(t) / 1000.0);
    };
    // Each thread its own probe, so that no scan is shared.
    std::cout << "cores " << cores << "\n";
    std::cout << "all_core_probe_per_s " << all_cores([&] {
        auto own = platform::make_system_holder_probe(std::chrono::milliseconds(0));
        watcher::restart_manager_probe(file, *own);
    }) << "\n";
    std::cout << "all_core_fuser_per_s " << all_cores([&] { run_fuser(file); }) << "\n";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return 0;
}

// Returns the CPU use of this process as a percentage of one core while count sessions idle: 0.5 s
// used in 20 s of wall time gives 2.5, and several busy threads can pass 100. Whether the sessions
// share scans depends only on the probe passed in.
double sessions_cpu(const fs::path& work, int count, std::shared_ptr<platform::HolderProbe> probe, int seconds) {
    testing::FakeApplication app;
    std::vector<fs::path> docs;
    std::vector<pid_t> editors;
    for (int i = 0; i < count; ++i) {
        const fs::path dir = work / ("s" + std::to_string(i));
        fs::create_directories(dir);
        docs.push_back(dir / "doc.odt");
        std::ofstream(docs.back()) << "x";
        editors.push_back(start({"sleep", "600"}, docs.back().c_str()));
    }
    auto q = retry_queue::create_retry_queue();
    std::vector<watcher::FileWatcher> watchers;
    std::vector<watcher::CloseDetectorHandle> detectors;
    for (int i = 0; i < count; ++i) {
        // The callback does nothing and the documents are not written again, so what is measured
        // is the cost of watching alone.
        auto w = watcher::start_file_watcher(
            docs[static_cast<std::size_t>(i)], api::ApiClient("http://127.0.0.1:9"), "h", "7",
            std::make_shared<base::Guarded<std::string>>("1"), std::make_shared<base::Guarded<std::string>>("doc.odt"),
            std::to_string(i), app, q, std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<bool>>(true), [](const fs::path&, watcher::WatchContext, std::stop_token) {});
        if (w.ok()) watchers.push_back(std::move(*w));
        watcher::DetectorPlatform p;
        // Each detector gets the same probe object; a scan made for one can serve the others as
        // long as the probe lets it be reused.
        p.holders = probe;
        detectors.push_back(watcher::spawn_close_detector(
            app.runtime(), docs[static_cast<std::size_t>(i)], std::to_string(i),
            static_cast<std::uint32_t>(editors[static_cast<std::size_t>(i)]), std::nullopt,
            [](const std::string&, const std::string&, const std::optional<std::string>&) {},
            std::make_shared<std::atomic<bool>>(false), std::nullopt, p));
    }
    // Past the start delay, then measure the steady state between saves.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds() - c0;
    // The wall time is measured, since a sleep may last longer than asked.
    const double wall = ms_since(t0) / 1000.0;
    // Detectors and watchers go before the runtime is stopped, and the editors last, so that their
    // deaths are not met by a detector still at work.
    for (auto& d : detectors) d.cancel();
    watchers.clear();
    app.runtime().stop();
    for (pid_t p : editors) ::kill(p, SIGKILL);
    for (pid_t p : editors) ::waitpid(p, nullptr, 0);
    return 100.0 * used / wall;
}

int sessions(const fs::path& work, int crowd_size, int seconds) {
    // One crowd serves both measurements, so each scan walks about the same number of processes in
    // either.
    Crowd crowd(crowd_size);
    std::cout << "sessions 50\n";
    std::cout << "shared_scan_cpu_percent_of_one_core "
              << sessions_cpu(work / "shared", 50, platform::system_holder_probe(), seconds) << "\n";
    std::cout << "scan_per_check_cpu_percent_of_one_core "
              << sessions_cpu(work / "own", 50, platform::make_system_holder_probe(std::chrono::milliseconds(0)),
                              seconds)
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_change_detection holders|sessions WORK_DIR [CROWD] [ROUNDS|SECONDS]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path work = argv[2];
    const int crowd = argc > 3 ? std::stoi(argv[3]) : 300;
    if (mode == "holders") return holders(work, crowd, argc > 4 ? std::stoi(argv[4]) : 20);
    if (mode == "sessions") return sessions(work, crowd, argc > 4 ? std::stoi(argv[4]) : 20);
    // Prints a bare number, with the session count and the 20 s window fixed, so that runs with
    // different ages can be compared directly.
    if (mode == "sessions-age") {
        Crowd c(crowd);
        std::cout << sessions_cpu(work, 50,
                                  platform::make_system_holder_probe(std::chrono::milliseconds(std::stoi(argv[4]))), 20)
                  << "\n";
        return 0;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
