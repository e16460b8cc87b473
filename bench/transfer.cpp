// Transfer benchmark driver, run by bench/run-transfer.sh. Each timed mode is
// one process that calls one function of the agent's transfer road, so that
// the peak resident memory it prints belongs to that transfer alone, and so
// that the script can pin it to one core (taskset) or leave it the machine:
//
//   serve STORAGE FILE          the fake file server with FILE as file "1" in
//                               folder "1" (prints "port P id I token T",
//                               serves until killed; SIGUSR1 removes every
//                               other file, as the created ones pile up)
//   download URL TOKEN ID SIZE MD5 DEST
//                               transfer::download_file (DEST may hold a
//                               cached copy: then block mode is tried first)
//   upload URL TOKEN ID NAME FOLDER PATH
//                               transfer::upload_with_block_mode
//   upload-whole URL TOKEN ID PATH
//                               api::files::upload_file
//   create URL TOKEN NAME FOLDER PATH
//                               transfer::create_file
//   random PATH MIB SEED        writes MIB MiB of reproducible random bytes
//   mutate PATH REGIONS BYTES SEED [aligned]
//                               overwrites REGIONS regions of BYTES bytes,
//                               one per equal slice of the file
//   free-port                   prints a port of 127.0.0.1 that was free
//
// Every timed mode prints "seconds S" (the call alone) and "maxrss_kib K".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/files/upload.h"
#include "support/fake_file_server.h"
#include "transfer/download.h"
#include "transfer/new_file.h"
#include "transfer/upload.h"

namespace {

using namespace kestro_vadu;
using Clock = std::chrono::steady_clock;

long maxrss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

api::ApiClient client(const std::string& url, const std::string& token) {
    api::ApiClient c(url);
    c.set_tokens(token);
    return c;
}

int fail(const std::string& what) {
    std::cerr << "error " << what << "\n";
    return 1;
}

// Times one call of the agent's road and prints what the script reads.
template <class Call>
int timed(Call call) {
    auto t = Clock::now();
    auto result = call();
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (!result) return fail(result.error().text);
    std::cout << "seconds " << s << "\nmaxrss_kib " << maxrss_kib() << "\n";
    return 0;
}

int serve(const std::string& storage, const std::string& file) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before the server's threads start
    testing::FakeFileServer server("127.0.0.1", storage);
    server.set_lazy_hashing(true);
    std::string id = server.add_file_from("bench.bin", "1", file, "1");
    std::cout << "port " << server.port() << " id " << id << " token " << server.access_token() << std::endl;
    while (true) {
        int sig = 0;
        if (sigwait(&usr1, &sig) != 0) continue;
        for (const auto& other : server.file_ids())
            if (other != id) server.remove_file(other);
        std::cout << "cleared" << std::endl;
    }
}

int random_file(const std::string& path, std::uint64_t mib, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> buf((1 << 20) / 8);
    for (std::uint64_t m = 0; m < mib; ++m) {
        for (auto& w : buf) w = gen();
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
    }
    return out ? 0 : fail("cannot write " + path);
}

int mutate(char** a, int n) {
    std::filesystem::path path = a[0];
    int regions = std::stoi(a[1]);
    std::uint64_t bytes = std::stoull(a[2]);
    std::mt19937_64 gen(std::stoull(a[3]));
    bool aligned = n > 4 && std::string(a[4]) == "aligned";
    std::uint64_t size = std::filesystem::file_size(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> data(bytes);
    std::uint64_t slot = size / static_cast<std::uint64_t>(regions);
    if (slot <= bytes) return fail("regions do not fit in the file");
    for (int r = 0; r < regions; ++r) {
        // One region per slot, so that regions never overlap.
        std::uint64_t at = static_cast<std::uint64_t>(r) * slot + gen() % (slot - bytes);
        if (aligned) at -= at % 65'536;
        for (auto& c : data) c = static_cast<char>(gen());
        f.seekp(static_cast<std::streamoff>(at));
        f.write(data.data(), static_cast<std::streamsize>(bytes));
    }
    std::cout << "changed_bytes " << static_cast<std::uint64_t>(regions) * bytes << "\n";
    return 0;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("no free port");
    std::cout << ntohs(addr.sin_port) << "\n";
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: see the top of bench/transfer.cpp");
    const std::string mode = argv[1];
    char** a = argv + 2;
    const int n = argc - 2;
    const std::string task = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
    if (mode == "serve" && n >= 2) return serve(a[0], a[1]);
    if (mode == "download" && n >= 6) {
        auto api = client(a[0], a[1]);
        std::uint64_t size = std::stoull(a[3]);
        std::string md5 = a[4];
        return timed([&] { return transfer::download_file(api, a[2], a[5], size, std::string_view(md5)); });
    }
    if (mode == "upload" && n >= 6) {
        auto api = client(a[0], a[1]);
        return timed([&] { return transfer::upload_with_block_mode(api, a[2], a[3], a[4], a[5], task); });
    }
    if (mode == "upload-whole" && n >= 4) {
        auto api = client(a[0], a[1]);
        return timed([&] { return api::files::upload_file(api, a[2], a[3]); });
    }
    if (mode == "create" && n >= 5) {
        auto api = client(a[0], a[1]);
        return timed([&] { return transfer::create_file(api, a[2], a[3], a[4], task); });
    }
    if (mode == "random" && n >= 3) return random_file(a[0], std::stoull(a[1]), std::stoull(a[2]));
    if (mode == "mutate" && n >= 4) return mutate(a, n);
    if (mode == "free-port") return free_port();
    return fail("unknown mode or missing arguments");
}
