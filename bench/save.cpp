// Save-to-server benchmark, run by bench/run-save.sh: one live editing
// session of a 10 MiB file on the fake file server (loopback), with the
// agent's own save watcher, save handler and block-delta upload. Each round
// the "editor" rewrites one 64 KiB block in place; the time runs from that
// write until the server holds the new version.
//
//   bench_save ROUNDS MIB     prints "round N seconds S" lines, then
//                             "best S", "median S", "body_bytes B"
//   bench_save serve FILE     the fake file server alone with FILE as file
//                             "1" (prints "port P token T"), for the peers

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "editor/launcher.h"
#include "editor/start_session.h"
#include "support/fake_application.h"
#include "support/fake_credential_store.h"
#include "support/fake_default_apps.h"
#include "support/fake_file_server.h"
#include "support/temp_dir.h"

namespace {

using namespace kestro_vadu;
using Clock = std::chrono::steady_clock;

int serve(const std::string& file) {
    testing::FakeFileServer server("127.0.0.1");
    server.add_file_from("bench.bin", "1", file, "1");
    std::cout << "port " << server.port() << " token " << server.access_token() << std::endl;
    while (true) ::pause();
}

int run(int rounds, std::uint64_t mib) {
    testing::TempHome home;
    testing::FakeCredentialStore keyring;
    testing::FakeFileServer server("127.0.0.1");
    server.add_folder("1", "Bench", "0");
    std::string content(mib * 1'048'576, '\0');
    std::mt19937_64 gen(7);
    for (auto& c : content) c = static_cast<char>(gen());
    const std::string id = server.add_file("bench.bin", "1", content);

    testing::FakeApplication app;
    api::ApiClient client(server.base_url());
    client.set_tokens(server.access_token(), server.refresh_token());
    app.state().clients->with([&](auto& m) { m["127.0.0.1"] = client; });
    auto apps = std::make_shared<testing::FakeDefaultApps>();
    apps->set_app("bin", {"/usr/bin/true", true, std::string("Bench"), std::nullopt, std::nullopt});
    editor::set_default_apps(apps);
    editor::SessionHooks hooks;
    hooks.probe = [](const std::filesystem::path&) { return watcher::InUseProbe{{"Bench"}, "in-use", true}; };
    hooks.detector.sleep = [](std::chrono::milliseconds) { return false; };

    auto opened = editor::start_vadu_session(app, id, "1", server.base_url(), hooks);
    if (!opened) {
        std::cerr << "error " << opened.error().text << "\n";
        return 1;
    }
    const std::string path = opened->local_path.string();
    std::vector<double> times;
    std::vector<char> block(65'536);
    for (int r = 1; r <= rounds; ++r) {
        for (auto& c : block) c = static_cast<char>(gen());
        const off_t offset = static_cast<off_t>((gen() % (mib * 16)) * 65'536);
        const int before = server.version_of(id);
        server.clear_requests();
        const int fd = ::open(path.c_str(), O_WRONLY);
        const auto t0 = Clock::now();
        if (fd < 0 || ::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
            std::cerr << "error cannot write the working copy\n";
            return 1;
        }
        ::close(fd);
        while (server.version_of(id) == before) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) {
                std::cerr << "error the save never reached the server\n";
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        times.push_back(s);
        std::uint64_t body = 0;
        for (const auto& q : server.requests())
            if (q.method == "PUT") body += q.body_size;
        std::cout << "round " << r << " seconds " << s << " body_bytes " << body << std::endl;
        if (server.content(id) != testing::read_file(path)) {
            std::cerr << "error the server's bytes differ from the local ones\n";
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::cout << "best " << times.front() << "\nmedian " << times[times.size() / 2] << std::endl;
    editor::stop_vadu_session(app, id, server.base_url());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    if (argc == 3) return run(std::atoi(argv[1]), std::strtoull(argv[2], nullptr, 10));
    std::cerr << "usage: bench_save ROUNDS MIB | bench_save serve FILE\n";
    return 2;
}
