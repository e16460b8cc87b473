// Save-to-server benchmark, run by bench/run-save.sh: one live editing
// session of a 10 MiB file on the fake file server (loopback), with the
// agent's own save watcher, save handler and block-delta upload. Each round
// the "editor" rewrites one 64 KiB block in place; the time runs from that
// write until the server holds the new version.
//
//   bench_save ROUNDS MIB     prints "round N seconds S" lines, then
//                             "best S", "median S", "body_bytes B"
//   bench_save serve FILE     the fake file server alone with FILE as files
//                             "1" and "2" in folder "1" (prints "port P
//                             token T"), for the peers and the road
//   bench_save road MIB RUNS WORK
//                             the save road of a MIB MiB file, one save per
//                             run with 1% changed in ten unaligned regions:
//                             `on_file_saved` from the watcher's trigger to
//                             the stored baseline, against the fake server
//                             in another process that rebuilds and checks
//                             every block upload before it answers and
//                             computes a version's sub-block signatures
//                             when a timed step first asks for them; beside
//                             it in the same run md5sum of the file and
//                             rsync push and pull of the same change through
//                             a loopback rsync daemon; the same save and push
//                             with the change in the last tenth of the file
//                             (the MD5 passes go on from the blocks before
//                             it); the 1% block download
//                             (over a copy read afresh, and over one the
//                             agent already knows)
//                             and, for a file changed everywhere, the block
//                             road against `upload_file`. Runs interleave;
//                             prints wall and CPU (user + system of every
//                             thread: the agent's, the server's, the peer's
//                             with its daemon's) per run, then min, median
//                             and max of each figure, and the checksum
//                             rsync negotiated
//   bench_save fresh MIB RUNS WORK
//                             `known_content` of a file nothing is remembered
//                             of, beside md5sum, RUNS interleaved runs
//   bench_save share MIB RUNS WORK
//                             the upload of a file changed in a share of its
//                             bytes (half of it to all of it) by the block
//                             road and by `upload_file`, RUNS interleaved
//                             runs of each share
//   bench_save memory up|down MIB NEW_MIB WORK
//                             the peak resident size of one block upload
//                             ("up") or block download ("down") of a MIB MiB
//                             file carrying NEW_MIB MiB of new bytes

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
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/upload.h"
#include "base/md5.h"
#include "base/uuid.h"
#include "blockmode/api.h"
#include "cache/registry.h"
#include "editor/end_session.h"
#include "editor/launcher.h"
#include "editor/save_handler.h"
#include "editor/start_session.h"
#include "support/fake_application.h"
#include "support/fake_credential_store.h"
#include "support/fake_default_apps.h"
#include "support/fake_file_server.h"
#include "support/temp_dir.h"
#include "transfer/upload.h"

#include "peers.h"

namespace {

using namespace kestro_vadu;
using namespace kestro_vadu::bench;

int serve(const std::string& file) {
    // Stopped by SIGTERM, it removes its storage as it goes.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before the server's threads start
    testing::FakeFileServer server("127.0.0.1");
    server.add_folder("1", "Bench", "0");
    server.add_file_from("bench.bin", "1", file, "1");
    server.add_file_from("every.bin", "1", file, "2");
    std::cout << "port " << server.port() << " token " << server.access_token() << std::endl;
    int sig = 0;
    sigwait(&term, &sig);
    return 0;
}

// A live editing session of file `id` (folder "1") of the server at the URL,
// in an application whose "editor" never closes the file.
std::optional<agent::OpenedSessionInfo> open_session(testing::FakeApplication& app, const std::string& url,
                                                     const std::string& token, const std::string& refresh,
                                                     const std::string& id) {
    api::ApiClient client(url);
    client.set_tokens(token, refresh);
    app.state().clients->with([&](auto& m) { m["127.0.0.1"] = client; });
    auto apps = std::make_shared<testing::FakeDefaultApps>();
    apps->set_app("bin", {"/usr/bin/true", true, std::string("Bench"), std::nullopt, std::nullopt});
    editor::set_default_apps(apps);
    editor::SessionHooks hooks;
    hooks.probe = [](const std::filesystem::path&) { return watcher::InUseProbe{{"Bench"}, "in-use", true}; };
    hooks.detector.sleep = [](std::chrono::milliseconds) { return false; };
    auto opened = editor::start_vadu_session(app, id, "1", url, hooks);
    if (!opened) {
        std::cerr << "error " << opened.error().text << "\n";
        return std::nullopt;
    }
    return std::move(*opened);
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
    auto opened = open_session(app, server.base_url(), server.access_token(), server.refresh_token(), id);
    if (!opened) return 1;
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

// ---- the save road -------------------------------------------------------------

std::string md5_hex_of(const std::filesystem::path& p) {
    return base::md5_file_hex(p).value();
}
void copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}
// Before each timed part: the setup's copies (GiBs) and what the runs before
// wrote are on disk, so that no one's rename or fsync waits behind another's
// write-back and the figures compare the work itself.
void settle() {
    ::sync();
}

// The agent's call, its wall time and its CPU beside the server's.
template <class F>
std::pair<Cost, double> timed_agent(pid_t server, F call) {
    const double s0 = process_cpu(server);
    const double c0 = self_cpu();
    const auto t0 = Clock::now();
    call();
    Cost c{std::chrono::duration<double>(Clock::now() - t0).count(), self_cpu() - c0};
    return {c, process_cpu(server) - s0};
}

// The fake server in a process of its own, serving the file as "1" and "2".
struct Served {
    pid_t pid = -1;
    std::string url, token;
};
Served start_server(const char* self, const std::filesystem::path& file) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t server = spawn({self, "serve", file.string()}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string line;
    for (char ch; ::read(pipe_fds[0], &ch, 1) == 1 && ch != '\n';) line += ch;
    ::close(pipe_fds[0]);
    std::istringstream words(line);
    std::string w, token;
    int port = 0;
    words >> w >> port >> w >> token;
    if (port == 0) return {};
    return Served{server, "http://127.0.0.1:" + std::to_string(port), token};
}

int road(std::uint64_t mib, int runs, const std::filesystem::path& work, const char* self) {
    const std::string load_before = loadavg();
    const std::uint64_t size = mib * 1'048'576;
    const auto conf = write_rsync_conf(work);
    const std::string checksum = rsync_checksum(conf, work);
    const auto base_file = work / "base.bin";
    write_random(base_file, size, 1);

    auto [server, url, token] = start_server(self, base_file);
    if (server <= 0) return 1;

    testing::TempHome home;
    testing::FakeCredentialStore keyring;
    testing::FakeApplication app;
    if (!open_session(app, url, token, "refresh-1", "1")) return 1;
    api::ApiClient client(url);
    client.set_tokens(token, "refresh-1");
    auto session = app.state().sessions->with([](auto& m) { return m.begin()->second; });
    // The saves are started here, each as the watcher would after its quiet
    // period: the session's own watcher and close detector stay out of it.
    std::optional<watcher::FileWatcher> running;
    session->watcher->with([&](auto& slot) {
        running = std::move(slot);
        slot.reset();
    });
    if (running) watcher::stop_file_watcher(*running);
    session->close_detector->with([&](auto& slot) {
        if (slot) slot->cancel();
        slot.reset();
    });
    watcher::WatchContext context;
    context.app = &app;
    context.platform_host = session->platform_host;
    context.file_id = session->file_id;
    context.folder_id = session->folder_id;
    context.api = session->api;
    context.server_file_id = session->server_file_id;
    context.current_name = session->current_name;
    context.retry_queue = session->retry_queue;
    context.conflict_pending = session->conflict_pending;
    context.watching = session->watching;
    const std::filesystem::path local = session->local_path;
    // A first save fills what later saves reuse, as the first save of a session does.
    std::mt19937_64 gen(11);
    change_one_percent(local, size, gen);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    editor::on_file_saved(context, local);

    std::map<std::string, std::vector<double>> fig;
    auto note = [&](const std::string& key, Cost c) { note_cost(fig, key, c); };
    const auto old_copy = work / "old.bin", peer = work / "rsync" / "peer.bin", pull = work / "pull.bin",
               dl = work / "dl.bin", every = work / "every.bin";
    for (int r = 1; r <= runs; ++r) {
        copy_over(local, old_copy);
        copy_over(local, peer);
        change_one_percent(local, size, gen);
        const std::string want = md5_hex_of(local);
        // The watcher's quiet period (2 s in the agent) stands between the
        // editor's last write and the save.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        settle();
        note("md5sum", run_peer({"md5sum", local.string()}));
        auto in_turn = [r](const auto& first, const auto& second) { take_turns(r, first, second); };
        auto push = [&] {
            settle();
            note("rsync push", rsync_through_daemon(conf, {local.string(), "rsync://bench/peer.bin"}));
        };
        // The save handler's run on the copy as changed, timed under
        // `label`; it must leave `expected` at the server and as the baseline.
        auto timed_save = [&](const std::string& label, const std::string& expected) {
            settle();
            auto [save, save_server] = timed_agent(server, [&] { editor::on_file_saved(context, local); });
            note(label + " (agent)", save);
            note(label + " (server)", Cost{0, save_server});
            note(label + " (agent+server)", Cost{save.wall, save.cpu + save_server});
            if (cache::persisted_synced_hash("127.0.0.1", "1") != std::optional<std::string>(expected) ||
                api::files::get_file_info(client, "1").value().hash != std::optional<std::string>(expected)) {
                std::cerr << "error the save did not reach the server and the baseline\n";
                std::exit(1);
            }
        };
        auto save_it = [&] {
            const auto reads = api::files::content_reads();
            timed_save("save", want);
            fig["save whole-file reads"].push_back(static_cast<double>(api::files::content_reads() - reads));
        };
        in_turn(push, save_it);

        auto pull_it = [&] {
            copy_over(old_copy, pull);
            settle();
            note("rsync pull", rsync_through_daemon(conf, {"rsync://bench/peer.bin", pull.string()}));
        };
        auto download = [&] {
            copy_over(old_copy, dl);
            settle();
            auto [down, down_server] = timed_agent(server, [&] {
                if (!blockmode::download_blocks(client, "1", dl, size, want)) std::exit(1);
            });
            note("block download (agent)", down);
            note("block download (agent+server)", Cost{down.wall, down.cpu + down_server});
            if (md5_hex_of(dl) != want) std::exit(1);
            // The same over a copy the agent already knows (one it downloaded
            // or saved before, unchanged since), read outside the timed part.
            copy_over(old_copy, dl);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!api::files::known_content(dl) || !api::files::remembered_content(dl)) {
                std::cerr << "error the copy is not remembered\n";
                std::exit(1);
            }
            settle();
            auto [known, known_server] = timed_agent(server, [&] {
                if (!blockmode::download_blocks(client, "1", dl, size, want)) std::exit(1);
            });
            note("block download, copy known (agent+server)", Cost{known.wall, known.cpu + known_server});
            if (md5_hex_of(dl) != want) std::exit(1);
        };
        in_turn(pull_it, download);

        // The same save with its change in the last tenth of the file.
        copy_over(local, peer);
        change_one_percent_in_the_last_tenth(local, size, gen);
        const std::string want_tail = md5_hex_of(local);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto push_tail = [&] {
            settle();
            note("rsync push, last tenth", rsync_through_daemon(conf, {local.string(), "rsync://bench/peer.bin"}));
        };
        auto save_tail = [&] {
            const auto resumed = api::files::md5_blocks_resumed();
            timed_save("save, last tenth", want_tail);
            fig["save, last tenth: agent's MD5 blocks resumed"].push_back(
                static_cast<double>(api::files::md5_blocks_resumed() - resumed));
        };
        in_turn(push_tail, save_tail);

        // A file changed everywhere, by the block road and by upload_file.
        auto by_blocks = [&] {
            write_random(every, size, 1000 + static_cast<std::uint64_t>(r) * 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            settle();
            auto [blocks, blocks_server] = timed_agent(server, [&] {
                if (!transfer::upload_with_block_mode(client, "2", "every.bin", "1", every, base::new_uuid_v4()))
                    std::exit(1);
            });
            note("changed everywhere, block road (agent+server)", Cost{blocks.wall, blocks.cpu + blocks_server});
        };
        auto whole_file = [&] {
            write_random(every, size, 1001 + static_cast<std::uint64_t>(r) * 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            settle();
            auto [whole, whole_server] = timed_agent(server, [&] {
                if (!api::files::upload_file(client, "2", every)) std::exit(1);
            });
            note("changed everywhere, upload_file (agent+server)", Cost{whole.wall, whole.cpu + whole_server});
        };
        in_turn(by_blocks, whole_file);
        std::cout << "run " << r << " done" << std::endl;
    }
    // Ending the session after its last save: the copy is in sync.
    const auto reads = api::files::content_reads();
    editor::stop_vadu_session(app, "1", url);
    std::cout << "whole-file reads when ending the session " << api::files::content_reads() - reads << "\n";
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::cout << "rsync checksum " << checksum << "\n";
    print_figures(mib, runs, load_before, fig);
    return 0;
}

// ---- a fresh file ----------------------------------------------------------------

// `known_content` of a file nothing is remembered of (the first save after a
// start, a download, a recovery) beside md5sum of it, RUNS interleaved runs;
// each run reads a copy under a new name so that nothing is remembered.
int fresh(std::uint64_t mib, int runs, const std::filesystem::path& work) {
    const std::string load_before = loadavg();
    std::filesystem::create_directories(work);
    const auto base_file = work / "base.bin";
    write_random(base_file, mib * 1'048'576, 3);
    std::map<std::string, std::vector<double>> fig;
    for (int r = 1; r <= runs; ++r) {
        const auto p = work / ("fresh-" + std::to_string(r) + ".bin");
        copy_over(base_file, p);
        const Cost sum = run_peer({"md5sum", p.string()});
        const double c0 = self_cpu();
        const auto t0 = Clock::now();
        if (!api::files::known_content(p)) return 1;
        const Cost known{std::chrono::duration<double>(Clock::now() - t0).count(), self_cpu() - c0};
        fig["md5sum wall"].push_back(sum.wall);
        fig["md5sum cpu"].push_back(sum.cpu);
        fig["known_content wall"].push_back(known.wall);
        fig["known_content cpu"].push_back(known.cpu);
        std::filesystem::remove(p);
    }
    std::filesystem::remove_all(work);
    print_figures(mib, runs, load_before, fig);
    return 0;
}

// ---- a share of new bytes ---------------------------------------------------------

// A copy of `from` whose every block has its first `fresh` sub-blocks
// replaced by new bytes: fresh/16 of the file is new, and nothing of it
// moved, so the other sub-blocks are found where they were.
void change_sub_blocks(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t size,
                       std::uint32_t fresh, std::mt19937_64& gen) {
    copy_over(from, to);
    const int fd = ::open(to.c_str(), O_WRONLY);
    std::vector<char> bytes(blockmode::kSubBlockSize);
    for (std::uint64_t block = 0; block * blockmode::kBlockSize < size; ++block)
        for (std::uint32_t k = 0; k < fresh; ++k) {
            const std::uint64_t at = block * blockmode::kBlockSize + k * blockmode::kSubBlockSize;
            if (at >= size) break;
            for (auto& c : bytes) c = static_cast<char>(gen());
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size - at));
            if (::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::exit(1);
        }
    ::close(fd);
}

// The upload of a file changed in a share of its bytes, by the block road
// (`upload_with_block_mode`) and by `upload_file`, for shares from half the
// file to all of it, RUNS interleaved runs each: where the block road stops
// paying.
int share(std::uint64_t mib, int runs, const std::filesystem::path& work, const char* self) {
    const std::string load_before = loadavg();
    const std::uint64_t size = mib * 1'048'576;
    std::filesystem::create_directories(work);
    const auto held = work / "held.bin", next = work / "next.bin";
    write_random(held, size, 1);
    auto [server, url, token] = start_server(self, held);
    if (server <= 0) return 1;
    testing::TempHome home;
    api::ApiClient client(url);
    client.set_tokens(token, "refresh-1");
    std::mt19937_64 gen(13);
    std::map<std::string, std::vector<double>> fig;
    for (const std::uint32_t fresh : {8u, 12u, 14u, 15u, 16u}) {
        const std::string share_text = fmt::format("{:.2f}%", 100.0 * fresh / blockmode::kSubBlocksPerBlock);
        for (int r = 1; r <= runs; ++r) {
            auto send = [&](const std::string& road, auto upload) {
                change_sub_blocks(held, next, size, fresh, gen);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                settle();
                auto [c, on_server] = timed_agent(server, [&] {
                    if (!upload()) std::exit(1);
                });
                fig[share_text + " new, " + road + " (agent+server) wall"].push_back(c.wall);
                fig[share_text + " new, " + road + " (agent+server) cpu"].push_back(c.cpu + on_server);
                copy_over(next, held);
            };
            auto blocks = [&] {
                send("block road", [&] {
                    return transfer::upload_with_block_mode(client, "2", "every.bin", "1", next, base::new_uuid_v4());
                });
            };
            auto whole = [&] { send("upload_file", [&] { return api::files::upload_file(client, "2", next); }); };
            take_turns(r, blocks, whole);
        }
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(work);
    print_figures(mib, runs, load_before, fig);
    return 0;
}

// ---- memory ------------------------------------------------------------------------

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One block transfer of a MIB MiB file whose NEW MiB of new bytes lie in
// sixteen block-aligned regions, one in each sixteenth: "up" sends the
// changed copy over the server's old one, "down" brings the server's changed
// file over the old local copy. Prints the process's peak resident size
// before and after.
int memory(const std::string& way, std::uint64_t mib, std::uint64_t new_mib, const std::filesystem::path& work,
           const char* self) {
    const std::uint64_t size = mib * 1'048'576, region = new_mib * 1'048'576 / 16;
    if (region % blockmode::kBlockSize != 0 || region * 16 > size) return 2;
    std::filesystem::create_directories(work);
    const auto old_file = work / "old.bin", changed = work / "changed.bin";
    write_random(old_file, size, 1);
    copy_over(old_file, changed);
    {
        const int fd = ::open(changed.c_str(), O_WRONLY);
        std::mt19937_64 gen(5);
        std::vector<char> bytes(blockmode::kBlockSize);
        for (std::uint64_t k = 0; k < 16; ++k)
            for (std::uint64_t at = k * (size / 16 / blockmode::kBlockSize) * blockmode::kBlockSize, end = at + region;
                 at < end; at += bytes.size()) {
                for (auto& c : bytes) c = static_cast<char>(gen());
                if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(bytes.size()))
                    return 1;
            }
        ::close(fd);
    }
    const bool up = way == "up";
    auto [server, url, token] = start_server(self, up ? old_file : changed);
    if (server <= 0) return 1;
    testing::TempHome home;
    api::ApiClient client(url);
    client.set_tokens(token, "refresh-1");
    const std::string want = md5_hex_of(changed);
    const long before = peak_rss_kib();
    bool done = false;
    if (up) {
        auto sent = transfer::upload_with_block_mode(client, "1", "bench.bin", "1", changed, base::new_uuid_v4());
        done = sent && api::files::get_file_info(client, "1").value().hash == std::optional<std::string>(want);
        if (!sent) std::cerr << "error " << sent.error().text << "\n";
    } else {
        auto got = blockmode::download_blocks(client, "1", old_file, size, want);
        done = got && md5_hex_of(old_file) == want;
        if (!got) std::cerr << "error " << got.error().text << "\n";
    }
    const long after = peak_rss_kib();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(work);
    if (!done) return 1;
    std::cout << way << " size_mib " << mib << " new_mib " << new_mib << " peak_rss_mib before "
              << static_cast<double>(before) / 1024 << " after " << static_cast<double>(after) / 1024 << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "road")
        return road(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4], argv[0]);
    if (argc == 5 && std::string(argv[1]) == "fresh")
        return fresh(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4]);
    if (argc == 5 && std::string(argv[1]) == "share")
        return share(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4], argv[0]);
    if (argc == 6 && std::string(argv[1]) == "memory")
        return memory(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), argv[5],
                      argv[0]);
    if (argc == 3) return run(std::atoi(argv[1]), std::strtoull(argv[2], nullptr, 10));
    std::cerr << "usage: bench_save ROUNDS MIB | bench_save serve FILE | bench_save road MIB RUNS WORK | bench_save "
                 "fresh MIB RUNS WORK | bench_save share MIB RUNS WORK | bench_save memory up|down MIB NEW_MIB WORK\n";
    return 2;
}
