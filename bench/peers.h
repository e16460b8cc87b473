#pragma once
// What the benchmarks measure and measure against: the wall and CPU time of
// a call, of this process and of another one, the load, the peers (a
// program run to its end, rsync through a loopback daemon of its own, and
// the checksum rsync negotiates), the files they work on and the 1% change
// of a save.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockmode/signatures.h"
#include "support/dead_port.h"

namespace kestro_vadu::bench {

using Clock = std::chrono::steady_clock;

struct Cost {
    double wall = 0, cpu = 0;
};

inline double cpu_of(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
inline double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_of(u);
}
// User + system time of every thread of another process, so far.
inline double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14) ticks += std::stod(f);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
inline std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The figures of a mode's runs, in the lines run-save-road.sh reads: each
// one's min, median and max, with the load before and after.
inline void print_figures(std::uint64_t mib, int runs, const std::string& load_before,
                          std::map<std::string, std::vector<double>>& fig) {
    std::cout << "size_mib " << mib << " runs " << runs << " cpus " << blockmode::worker_threads() << "\n";
    std::cout << "load before " << load_before << " after " << loadavg() << "\n";
    for (auto& [key, v] : fig) {
        std::sort(v.begin(), v.end());
        std::cout << "fig " << key << " min " << v.front() << " median " << v[v.size() / 2] << " max " << v.back()
                  << "\n";
    }
}

// A cost among a mode's figures: its wall time as "KEY wall", its CPU as
// "KEY cpu".
inline void note_cost(std::map<std::string, std::vector<double>>& fig, const std::string& key, Cost c) {
    fig[key + " wall"].push_back(c.wall);
    fig[key + " cpu"].push_back(c.cpu);
}

inline pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(out_fd >= 0 ? out_fd : null, 1);
        ::dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}
// The peer's wall time and the CPU of it and every process it waited for.
inline Cost run_peer(const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    pid_t pid = spawn(argv);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    Cost c{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_of(u)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "error " << argv[0] << " failed\n";
        std::exit(1);
    }
    return c;
}

// A loopback port nobody holds now.
inline int free_port() {
    return testing::DeadPort().port();
}
inline bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The configuration of a loopback rsync daemon whose one module, "bench",
// is the folder `work`/rsync (created): the peers' copies lie there.
inline std::filesystem::path write_rsync_conf(const std::filesystem::path& work) {
    std::filesystem::create_directories(work / "rsync");
    const auto conf = work / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid()
                        << "\n[bench]\npath = " << (work / "rsync").string() << "\nread only = no\n";
    return conf;
}

// An rsync daemon of its own on a free loopback port, listening.
struct RsyncDaemon {
    pid_t pid = -1;
    int port = 0;
};
inline RsyncDaemon start_rsync_daemon(const std::filesystem::path& conf) {
    const int port = free_port();
    pid_t daemon = spawn({"rsync", "--daemon", "--no-detach", "--address=127.0.0.1", "--port=" + std::to_string(port),
                          "--config=" + conf.string()});
    while (!listening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {daemon, port};
}
// rsync's arguments for that daemon: "rsync://MODULE/..." names it.
inline std::vector<std::string> rsync_args(const RsyncDaemon& daemon, std::vector<std::string> argv,
                                           const std::vector<std::string>& transfer) {
    for (auto a : transfer) {
        if (a.rfind("rsync://", 0) == 0) a = "rsync://127.0.0.1:" + std::to_string(daemon.port) + "/" + a.substr(8);
        argv.push_back(a);
    }
    return argv;
}

// An rsync transfer through a daemon started for it alone: the daemon's
// receiver or sender (its forked children) counts in the CPU once the
// daemon, stopped afterwards, has been waited for.
inline Cost rsync_through_daemon(const std::filesystem::path& conf, const std::vector<std::string>& transfer) {
    const RsyncDaemon daemon = start_rsync_daemon(conf);
    Cost c = run_peer(rsync_args(daemon, {"rsync", "-I", "--no-whole-file"}, transfer));
    // The daemon's child ends right after its client; then the daemon goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(daemon.pid, SIGTERM);
    rusage u{};
    int status = 0;
    wait4(daemon.pid, &status, 0, &u);
    c.cpu += cpu_of(u);
    return c;
}

// The checksum rsync's peers agree on, as rsync itself reports it for one
// small push through the daemon: rsync 3.x picks xxh128 where both ends
// have it, so neither of its peers hashes with MD5.
inline std::string rsync_checksum(const std::filesystem::path& conf, const std::filesystem::path& work) {
    const std::filesystem::path probe = work / "rsync-probe.bin", out = work / "rsync-negotiation.txt";
    { std::ofstream(probe, std::ios::binary) << std::string(65'536, 'p'); }
    const RsyncDaemon daemon = start_rsync_daemon(conf);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t client = spawn(rsync_args(daemon, {"rsync", "-I", "--no-whole-file", "--debug=NSTR"},
                                          {probe.string(), "rsync://bench/rsync-probe.bin"}),
                               fd);
    ::waitpid(client, nullptr, 0);
    ::close(fd);
    ::kill(daemon.pid, SIGTERM);
    ::waitpid(daemon.pid, nullptr, 0);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find("negotiated checksum: "); at != std::string::npos) return line.substr(at + 21);
    return "unknown";
}

// The two peers of a pair in run `run`, taking turns at going first: on
// this machine the first of two that write a GiB of new content is the
// slower one, whichever it is.
template <class First, class Second>
void take_turns(int run, const First& first, const Second& second) {
    if (run % 2 == 1) {
        first();
        second();
    } else {
        second();
        first();
    }
}

// Reproducible random bytes, written without holding the file.
inline void write_random(const std::filesystem::path& p, std::uint64_t bytes, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : buf) w = gen();
        const auto n = std::min<std::uint64_t>(bytes - done, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}
// New bytes at an offset of a file.
struct Region {
    std::uint64_t at = 0;
    std::vector<char> bytes;
};
// Ten regions of new bytes, 1% of the file together, one in each tenth of
// the `span` bytes from `from`, at offsets that fall on no block boundary.
inline std::vector<Region> one_percent_regions_within(std::uint64_t size, std::uint64_t from, std::uint64_t span,
                                                      std::mt19937_64& gen) {
    const std::uint64_t region = size / 100 / 10;
    std::vector<Region> out;
    for (std::uint64_t k = 0; k < 10; ++k) {
        Region r;
        r.bytes.resize(region);
        for (auto& c : r.bytes) c = static_cast<char>(gen());
        const std::uint64_t slice = span / 10;
        r.at = from + k * slice + 4099 + gen() % (slice - region - 8192);
        out.push_back(std::move(r));
    }
    return out;
}
// Spread over the whole file.
inline std::vector<Region> one_percent_regions(std::uint64_t size, std::mt19937_64& gen) {
    return one_percent_regions_within(size, 0, size, gen);
}
inline void write_regions(const std::filesystem::path& p, const std::vector<Region>& regions) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    for (const auto& r : regions)
        if (::pwrite(fd, r.bytes.data(), r.bytes.size(), static_cast<off_t>(r.at)) !=
            static_cast<ssize_t>(r.bytes.size()))
            std::exit(1);
    ::close(fd);
}
inline void change_one_percent(const std::filesystem::path& p, std::uint64_t size, std::mt19937_64& gen) {
    write_regions(p, one_percent_regions(size, gen));
}
// Within its last tenth: every block before it stands as it was, and the
// whole-file MD5 goes on from there.
inline void change_one_percent_in_the_last_tenth(const std::filesystem::path& p, std::uint64_t size,
                                                 std::mt19937_64& gen) {
    write_regions(p, one_percent_regions_within(size, size - size / 10, size / 10, gen));
}

}  // namespace kestro_vadu::bench
