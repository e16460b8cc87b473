// The real agent's save, as a user waits for it, run by bench/run-agent.sh:
// `kestro-vadu` on a private desktop (Xvfb, openbox, a session bus with
// gnome-keyring and a tray host), the fake file server as the platform, a
// MIB MiB file opened through the bridge in the test editor, and saves the
// editor writes: 1% of the file in ten unaligned regions each.
//
//   bench_agent MIB RUNS WORK
//
// Per save: the agent's CPU (user + system of all its threads, from
// /proc/PID/stat) from the editor's write until KV_BENCH_TAIL_MS (2000) after
// the page has heard of the synced save, its idle rate (measured over
// KV_BENCH_IDLE_S seconds, 10, before the saves) taken off; the page's web
// process apart, the same way; the wall time from the editor's write to the
// version stored at the server, whole and past the save watcher's quiet
// period (2 s after the last change); the NewIcon signals the tray host
// received. Beside it in the same runs, taking turns at going first: md5sum
// of the file and an rsync push of the same change through a loopback
// daemon. Prints a line per save, the checksum rsync negotiated, then the
// "fig" lines (min, median, max) that run-agent.sh reads. With
// KV_BENCH_PERF=FILE the agent is recorded by `perf record -g` during the
// timed saves.

#include <dirent.h>

#include "editor/desktop/road_fixture.h"

#include "base/md5.h"
#include "peers.h"

namespace {

using namespace kestro_vadu;
using namespace kestro_vadu::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 120s;
constexpr double kQuietPeriod = 2.0;  // the save watcher's, after the last change

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : fallback;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The agent's web processes (the pages' and the network's), by their parent.
std::vector<pid_t> web_processes(pid_t agent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == agent && text.compare(open + 1, 6, "WebKit") == 0) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

double processes_cpu(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t p : pids) sum += process_cpu(p);
    return sum;
}

struct Bench {
    kestro_vadu::testing::RoadDesktop road;
    std::string id;
    fs::path local;
    pid_t agent = -1;
    std::vector<pid_t> web;
    std::string item;
    kestro_vadu::testing::EditorControl editor{road.control_dir(), "bench.txt"};
    fs::path patch_dir;
    std::size_t synced = 0;
    double tail = env_number("KV_BENCH_TAIL_MS", 2000) / 1000;

    // The editor writes the regions; the list and their bytes go to files
    // it reads.
    bool write(const std::vector<Region>& regions) {
        std::ofstream list(patch_dir / "list");
        for (std::size_t k = 0; k < regions.size(); ++k) {
            const fs::path part = patch_dir / ("region-" + std::to_string(k));
            std::ofstream(part, std::ios::binary)
                .write(regions[k].bytes.data(), static_cast<std::streamsize>(regions[k].bytes.size()));
            list << regions[k].at << " " << part.string() << "\n";
        }
        list.close();
        return editor.send("patch " + (patch_dir / "list").string());
    }

    struct Save {
        double cpu = 0, page_cpu = 0, wall = 0;
        std::size_t new_icons = 0;
    };
    // One save, from the editor's write to the page's hearing of it and the
    // tail after; idle rates of the agent and the page taken off.
    std::optional<Save> save(const std::vector<Region>& regions, double idle, double page_idle) {
        const std::size_t icons = road.desk().watcher()->new_icon_signals(item);
        const int version = road.server().version_of(id);
        const double c0 = process_cpu(agent), p0 = processes_cpu(web);
        const auto t0 = Clock::now();
        if (!write(regions)) return std::nullopt;
        while (road.server().version_of(id) == version) {
            if (Clock::now() - t0 > 300s) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        const auto t1 = Clock::now();
        if (!road.desk().wait_for_log("road event file-synced", 300s, ++synced)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::duration<double>(tail));
        const double window = seconds(Clock::now() - t0);
        Save s;
        s.cpu = process_cpu(agent) - c0 - idle * window;
        s.page_cpu = processes_cpu(web) - p0 - page_idle * window;
        s.wall = seconds(t1 - t0);
        s.new_icons = road.desk().watcher()->new_icon_signals(item) - icons;
        return s;
    }
};

int run(std::uint64_t mib, int runs, const fs::path& work) {
    const std::string load_before = loadavg();
    const std::uint64_t size = mib * 1'048'576;
    const fs::path conf = write_rsync_conf(work);
    const std::string checksum = rsync_checksum(conf, work);

    Bench b;
    b.patch_dir = work / "patch";
    fs::create_directories(b.patch_dir);
    auto& desk = b.road.desk();
    auto& server = b.road.server();
    {
        const fs::path base = work / "base.bin";
        write_random(base, size, 1);
        b.id = server.add_file_from("bench.txt", "7", base);
        fs::remove(base);
    }
    desk.start_watcher();
    b.road.store_account();
    b.road.register_default("kv-test-editor.desktop", "Kestro Test Editor", std::string(KV_TEST_EDITOR) + " %f",
                            "text/plain");
    kestro_vadu::testing::Child agent = b.road.start_agent_for_bridge();
    b.agent = agent.pid();
    const auto item = desk.watcher()->wait_for_item(kStart);
    if (!item || !b.road.open_through_bridge(b.id, kStart) || !b.editor.ready(600s) ||
        !desk.wait_for_log("[CLOSE] App detected for " + b.id, kStart)) {
        std::cerr << "error the edit did not open\n" << desk.log_text();
        return 1;
    }
    b.item = *item;
    b.local = b.road.cache_path(b.id, "bench.txt");
    b.web = web_processes(b.agent);

    // A first save fills what later saves reuse, as the first save of an
    // edit does.
    std::mt19937_64 gen(11);
    if (!b.save(one_percent_regions(size, gen), 0, 0)) {
        std::cerr << "error the first save did not reach the server\n" << desk.log_text();
        return 1;
    }
    const double idle_for = env_number("KV_BENCH_IDLE_S", 10);
    const double c0 = process_cpu(b.agent), p0 = processes_cpu(b.web);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_for));
    const double idle = (process_cpu(b.agent) - c0) / idle_for, page_idle = (processes_cpu(b.web) - p0) / idle_for;
    std::cout << "idle agent " << idle << " page " << page_idle << " cpu seconds a second, over " << idle_for << " s\n";

    pid_t perf = -1;
    if (const char* record = std::getenv("KV_BENCH_PERF"); record != nullptr && *record != '\0') {
        perf = spawn({"perf", "record", "-g", "-p", std::to_string(b.agent), "-o", record});
        std::this_thread::sleep_for(1s);
    }

    std::map<std::string, std::vector<double>> fig;
    auto note = [&](const std::string& key, Cost c) { note_cost(fig, key, c); };
    const fs::path peer = work / "rsync" / "peer.bin", next = work / "next.bin";
    auto peers = [&](const fs::path& changed) {
        ::sync();
        note("md5sum", run_peer({"md5sum", changed.string()}));
        ::sync();
        note("rsync push", rsync_through_daemon(conf, {changed.string(), "rsync://bench/peer.bin"}));
    };
    for (int r = 1; r <= runs; ++r) {
        const auto regions = one_percent_regions(size, gen);
        std::filesystem::copy_file(b.local, peer, fs::copy_options::overwrite_existing);
        // The peers of a pair take turns at going first; going first, they
        // work on a copy that the change is written to.
        const bool peers_first = r % 2 == 0;
        if (peers_first) {
            std::filesystem::copy_file(b.local, next, fs::copy_options::overwrite_existing);
            write_regions(next, regions);
            peers(next);
        }
        ::sync();
        const auto s = b.save(regions, idle, page_idle);
        if (!s) {
            std::cerr << "error save " << r << " did not reach the server\n" << desk.log_text();
            return 1;
        }
        fig["save (agent) cpu"].push_back(s->cpu);
        fig["save (page) cpu"].push_back(s->page_cpu);
        fig["save wall"].push_back(s->wall);
        fig["save past the quiet period wall"].push_back(s->wall - kQuietPeriod);
        fig["save NewIcon signals"].push_back(static_cast<double>(s->new_icons));
        if (!peers_first) peers(b.local);
        std::cout << "save " << r << " agent_cpu " << s->cpu << " page_cpu " << s->page_cpu << " wall " << s->wall
                  << " past_quiet " << s->wall - kQuietPeriod << " new_icons " << s->new_icons << " md5sum_cpu "
                  << fig["md5sum cpu"].back() << " rsync_push_wall " << fig["rsync push wall"].back() << std::endl;
        if (server.md5_of(b.id) != base::md5_file_hex(b.local).value()) {
            std::cerr << "error the server's version differs from the saved file\n";
            return 1;
        }
    }
    if (perf > 0) {
        ::kill(perf, SIGINT);
        ::waitpid(perf, nullptr, 0);
    }
    std::cout << "rsync checksum " << checksum << "\n";
    print_figures(mib, runs, load_before, fig);
    b.editor.send("quit");
    desk.wait_for_log("road event session-ended", 60s);
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) return run(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]), argv[3]);
    std::cerr << "usage: bench_agent MIB RUNS WORK\n";
    return 2;
}
