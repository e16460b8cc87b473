// Timings of the block-delta steps that an upload runs on the agent, on real
// files, printed as "name seconds" lines for bench/run-blockmode.sh, which
// sets them beside md5sum and rdiff measured in the same run (and runs this
// program once pinned to one core, once on the whole machine).
//
//   bench_blockmode prepare DIR MIB    writes DIR/old.bin (the server's copy),
//                                      DIR/one.bin (1% of its 64 KiB
//                                      sub-blocks changed in place) and
//                                      DIR/all.bin (changed everywhere)
//   bench_blockmode time DIR [RUNS]    the timings, best of RUNS after one
//                                      warm-up run (the files are then in the
//                                      page cache, as they are for the peers)
//
// The steps are those of upload_with_block_mode: the whole-file MD5 on its
// own thread while the block MD5s are computed on the cores the process may
// use, then the plan against the server's block hashes with the signatures
// of the blocks the local file lacks (the server's work, its signatures, is
// done untimed), the scan ending once the plan is certain to pass the
// new-bytes limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/files/local_digest.h"
#include "blockmode/matcher.h"
#include "blockmode/signatures.h"

namespace bm = kestro_vadu::blockmode;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_blockmode: %s\n", what.c_str());
    std::exit(1);
}

double best_of(int runs, const std::function<void()>& work) {
    work();
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

template <class T>
T check(kestro_vadu::base::Result<T> r) {
    if (!r) die(r.error().text);
    return std::move(*r);
}

void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + p.string());
}

void prepare(const std::filesystem::path& dir, std::uint64_t mib) {
    std::mt19937_64 gen(20240601);
    std::vector<std::uint8_t> data(mib << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    write(dir / "old.bin", data);
    const std::uint64_t sub_blocks = data.size() / bm::kSubBlockSize;
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(1, sub_blocks / 100); ++i) {
        std::uint64_t n = gen() % sub_blocks;
        std::uint64_t at = n * bm::kSubBlockSize + gen() % (bm::kSubBlockSize - 64);
        for (int k = 0; k < 64; ++k) data[at + static_cast<std::uint64_t>(k)] = static_cast<std::uint8_t>(gen());
    }
    write(dir / "one.bin", data);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    write(dir / "all.bin", data);
}

// The server's side, untimed: its block hashes and the signatures it answers
// for the blocks the local file lacks.
struct Server {
    bm::FileSignatures sigs;
    bm::SubBlockIndex index_for(const std::vector<std::string>& local, std::vector<std::uint32_t>& missing) const {
        missing = bm::blocks_missing_from(sigs.block_md5s, local);
        std::vector<std::vector<bm::SubBlockSig>> lists;
        for (auto b : missing) lists.push_back(sigs.sub_blocks[b]);
        bm::SubBlockIndex index;
        bm::add_sub_block_signatures(index, missing, lists);
        return index;
    }
};

void time_all(const std::filesystem::path& dir, int runs) {
    const Server server{check(bm::file_signatures(dir / "old.bin"))};
    for (const char* name : {"one", "all"}) {
        const auto path = dir / (std::string(name) + ".bin");
        const auto size = std::filesystem::file_size(path);
        std::vector<std::string> local;
        std::printf("describe_%s %.6f\n", name, best_of(runs, [&] {
                        auto md5 = check(kestro_vadu::api::files::PendingMd5::start(path));
                        local = check(bm::block_md5_list(path));
                        check(md5->get());
                    }));
        std::uint64_t added = 0;
        std::size_t differing = 0;
        bool refused = false;
        std::printf("plan_%s %.6f\n", name, best_of(runs, [&] {
                        std::vector<std::uint32_t> missing;
                        bm::SubBlockIndex index = server.index_for(local, missing);
                        auto plan = bm::diff_upload_blocks(local, server.sigs.block_md5s, path, size,
                                                           missing.empty() ? nullptr : &index, bm::kMaxNewBytes);
                        differing = missing.size();
                        refused = !plan;
                        added = plan ? bm::new_bytes(*plan) : 0;
                    }));
        std::printf("differing_%s %zu\nnew_bytes_%s %llu\nrefused_%s %d\n", name, differing, name,
                    static_cast<unsigned long long>(added), name, refused ? 1 : 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "prepare") {
        prepare(argv[2], std::stoull(argv[3]));
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "time") {
        time_all(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
        return 0;
    }
    die("usage: bench_blockmode prepare DIR MIB | time DIR [RUNS]");
}
