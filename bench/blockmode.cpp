// Timings of the block-delta building blocks on real files, printed as
// "name seconds" lines for bench/run-blockmode.sh, which sets them beside
// md5sum and rdiff measured in the same run.
//
//   bench_blockmode OLD NEW [RUNS]
//
// OLD plays the server's copy, NEW the edited local file. Each figure is the
// best of RUNS runs after one warm-up run (the files are then in the page
// cache, as they are for the peers).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: bench_blockmode OLD NEW [RUNS]");
    const std::filesystem::path old_file = argv[1];
    const std::filesystem::path new_file = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const auto new_size = std::filesystem::file_size(new_file);

    std::printf("block_md5_1core %.6f\n", best_of(runs, [&] { check(bm::block_md5_list(new_file, 1)); }));
    std::printf("block_md5_pool %.6f\n", best_of(runs, [&] { check(bm::block_md5_list(new_file, 0)); }));
    std::printf("signatures_1core %.6f\n", best_of(runs, [&] { check(bm::file_signatures(new_file, 1)); }));
    std::printf("signatures_pool %.6f\n", best_of(runs, [&] { check(bm::file_signatures(new_file, 0)); }));

    // The server's side, not timed: its block hashes and the sub-block
    // signatures it would answer for any block.
    const bm::FileSignatures server = check(bm::file_signatures(old_file, 0));

    // The agent's side of an upload: hash the local file, pick the server
    // blocks it lacks, index their sub-blocks, plan.
    std::size_t differing = 0;
    std::uint64_t added = 0;
    double match = best_of(runs, [&] {
        auto local = check(bm::block_md5_list(new_file, 0));
        auto missing = bm::blocks_missing_from(server.block_md5s, local);
        std::vector<std::vector<bm::SubBlockSig>> lists;
        for (auto b : missing) lists.push_back(server.sub_blocks[b]);
        bm::SubBlockIndex index;
        bm::add_sub_block_signatures(index, missing, lists);
        auto plan = check(
            bm::diff_upload_blocks(local, server.block_md5s, new_file, new_size, missing.empty() ? nullptr : &index));
        differing = missing.size();
        added = bm::new_bytes(plan);
    });
    std::printf("match_upload %.6f\n", match);
    std::printf("differing_blocks %zu\n", differing);
    std::printf("new_bytes %llu\n", static_cast<unsigned long long>(added));
    std::printf("size %llu\n", static_cast<unsigned long long>(new_size));
    return 0;
}
