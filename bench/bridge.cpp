// Bridge "/health" latency with 500 idle connections held open against the
// same with none, in one run: the real server (one event loop for every
// connection) answering a small client of ours over loopback. One client
// thread, then one per core. Prints p50 and p99 of each and the ratio of
// the p99s (the target: at most 2).
//
//   build/release/bench/bench_bridge [IDLE] [REQUESTS_PER_CLIENT]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bridge/bridge_fixture.h"

namespace {

using kestro_vadu::testing::BridgeUnderTest;
using kestro_vadu::testing::http_exchange;
using kestro_vadu::testing::RawClient;
using Clock = std::chrono::steady_clock;

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    std::size_t failed = 0;
};

Figures measure(std::uint16_t port, const std::string& request, unsigned clients, int per_client) {
    std::vector<std::vector<double>> samples(clients);
    std::vector<std::size_t> failed(clients, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            samples[t].reserve(static_cast<std::size_t>(per_client));
            for (int i = 0; i < per_client; ++i) {
                const auto t0 = Clock::now();
                auto reply = http_exchange(port, request);
                const auto t1 = Clock::now();
                if (!reply || reply->rfind("HTTP/1.1 200 ", 0) != 0) ++failed[t];
                samples[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<double> all;
    Figures f;
    for (unsigned t = 0; t < clients; ++t) {
        all.insert(all.end(), samples[t].begin(), samples[t].end());
        f.failed += failed[t];
    }
    std::sort(all.begin(), all.end());
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_count = argc > 1 ? std::atoi(argv[1]) : 500;
    const int per_client = argc > 2 ? std::atoi(argv[2]) : 2000;
    auto settings = BridgeUnderTest::quick_settings();
    settings.max_connections = static_cast<std::size_t>(idle_count) + 64;  // the idle ones all stay
    BridgeUnderTest bridge(settings);
    if (bridge.port() == 0) {
        std::fprintf(stderr, "the bridge did not start\n");
        return 1;
    }
    const std::string request = "GET /health HTTP/1.1\r\n" + bridge.host_line() + "\r\n";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    std::printf("bridge /health latency, %d requests per client, loopback\n", per_client);
    std::printf("%-10s %-22s %10s %10s %8s\n", "clients", "idle connections", "p50 us", "p99 us", "failed");
    for (unsigned clients : {1u, cores}) {
        // Warm-up, then the peer (no idle connections), then the same with
        // the idle connections open; they are opened afresh for each round,
        // so that none reaches the 10 s read deadline.
        (void)measure(bridge.port(), request, clients, 200);
        const Figures none = measure(bridge.port(), request, clients, per_client);
        std::vector<RawClient> idle;
        for (int i = 0; i < idle_count; ++i) idle.emplace_back(bridge.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Figures with = measure(bridge.port(), request, clients, per_client);
        idle.clear();
        std::printf("%-10u %-22s %10.1f %10.1f %8zu\n", clients, "0", none.p50_us, none.p99_us, none.failed);
        std::printf("%-10u %-22d %10.1f %10.1f %8zu\n", clients, idle_count, with.p50_us, with.p99_us, with.failed);
        std::printf("%-10u p99 with / without: %.2f (target: at most 2)\n", clients, with.p99_us / none.p99_us);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
