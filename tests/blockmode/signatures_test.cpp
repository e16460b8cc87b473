/*
 * Checks the signatures that the block delta compares: the 32-byte XOR signature, the MD5 list of
 * a file's blocks, and the index of sub-blocks built from both. Direct computation is the
 * yardstick for the rolling form, and the fixtures' own hashing and index stand in for the
 * server's side. The file tests write their data to a temporary folder and repeat the hashing with
 * several thread counts, because the result must not depend on how the work is split.
 */
#include "blockmode/signatures.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::Bytes;
using testing::random_bytes;

// The 32 bytes are XORed as eight words. The top byte comes from a, e, i, m, q, u, y and 2, which
// gives 0x4F; little-endian reading would give 0x18004D4F.
TEST(WeakSignature, words_are_read_big_endian) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz012345";
    auto p = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(weak_signature(p), 0x4F4D0018u);
    EXPECT_EQ(weak_signature(p), 1'330'446'360u);
}

// Equal words cancel in pairs, so any data with a period of four bytes gives 0, just like zeros.
// That value tells nothing apart, which is why the index leaves it out.
TEST(WeakSignature, eight_equal_words_cancel_out) {
    Bytes zeros(32, 0);
    EXPECT_EQ(weak_signature(zeros.data()), 0u);
    Bytes same(32);
    for (std::size_t i = 0; i < 32; ++i) same[i] = static_cast<std::uint8_t>("wxyz"[i % 4]);
    EXPECT_EQ(weak_signature(same.data()), 0u);
}

// sigs[i] belongs to the window starting at pos + i. Four windows of 32 bytes reach to pos + 35,
// which bounds the loop.
TEST(WeakSignature, four_offsets_at_once_and_rolling_agree_with_direct_computation) {
    Bytes buf = random_bytes(4096, 7);
    auto sigs = xor_signatures(buf, 0);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sigs[i], weak_signature(buf.data() + i));
    // Rolling from 0 to every later step keeps matching a fresh computation.
    for (std::size_t pos = 4; pos + 35 <= buf.size(); pos += 4) {
        // Rolling updates sigs in place and expects them to be those of pos - 4, so no step may be
        // skipped.
        roll_xor_signatures(buf, pos, sigs);
        ASSERT_EQ(sigs, xor_signatures(buf, pos)) << "at " << pos;
    }
}

TEST(WeakSignature, rolling_reads_nothing_past_the_guaranteed_bytes) {
    // A buffer exactly pos + 35 long: the sanitizer build catches any read
    // past it.
    Bytes whole = random_bytes(39, 3);
    auto sigs = xor_signatures(std::span<const std::uint8_t>(whole.data(), 35), 0);
    roll_xor_signatures(whole, 4, sigs);
    EXPECT_EQ(sigs, xor_signatures(whole, 4));
}

class BlockMd5List : public ::testing::Test {
protected:
    kestro_vadu::testing::TempDir dir;
    // Reuses one name, so a second call replaces the earlier data.
    std::filesystem::path file(std::span<const std::uint8_t> data) {
        auto p = dir.path() / "f.bin";
        testing::write_bytes(p, data);
        return p;
    }
};

// A started block counts as a whole one: 2'097'153 bytes are two full blocks and one byte, so
// three entries. An empty file has none.
TEST_F(BlockMd5List, one_entry_per_started_mebibyte_on_one_thread_or_many) {
    struct Case {
        std::size_t size;
        std::size_t entries;
    };
    const Case cases[] = {
        {0, 0},         {1, 1},         {262'144, 1},  // the smallest file sent in block mode
        {1'048'575, 1}, {1'048'576, 1}, {2'097'152, 2}, {2'097'153, 3}, {5'300'001, 6},
    };
    for (const auto& c : cases) {
        Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
        auto path = file(data);
        const auto expected = testing::block_hashes_of(data);
        ASSERT_EQ(expected.size(), c.entries);
        for (unsigned threads : {1u, 3u, 0u}) {
            auto list = block_md5_list(path, threads);
            ASSERT_TRUE(list) << list.error().text;
            EXPECT_EQ(*list, expected) << c.size << " bytes on " << threads << " threads";
        }
    }
}

// Started on a chosen set of cores (as the one-core benchmarks do), the
// work is spread over that set only, never over the whole machine.
TEST(WorkerThreads, follow_the_cores_the_process_may_use) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const auto cores = static_cast<unsigned>(CPU_COUNT(&all));
    // Up to 8 cores are all used; above that two are left free, but never going below 8: 9 cores
    // give 8 threads, 16 give 14.
    EXPECT_EQ(worker_threads(), cores <= 8 ? cores : std::max(8u, cores - 2));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // An EXPECT and not an ASSERT, so that a failure still reaches the next line, which restores
    // the mask for the tests that follow.
    EXPECT_EQ(worker_threads(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

TEST_F(BlockMd5List, the_last_entry_of_an_unaligned_file_covers_its_final_byte) {
    Bytes data = random_bytes(2'097'153, 11);
    auto list = block_md5_list(file(data));
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->back(), testing::md5_text(std::span<const std::uint8_t>(&data.back(), 1)));
}

// Linux lets a folder be opened for reading and fails at the read, so the two cases give different
// messages.
TEST_F(BlockMd5List, a_missing_file_or_a_folder_gives_the_hashing_errors) {
    auto missing = block_md5_list(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Cannot open file for hashing: No such file or directory");
    for (unsigned threads : {1u, 4u}) {
        auto folder = block_md5_list(dir.path(), threads);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().text, "Read error during block hashing: Is a directory");
    }
}

// Two full blocks have 16 sub-blocks each; the third has three full ones and a piece of 20 bytes,
// so 4.
TEST_F(BlockMd5List, file_signatures_describe_every_sub_block_like_the_server) {
    Bytes data = random_bytes(2 * kBlockSize + 3 * kSubBlockSize + 20, 5);
    auto sigs = file_signatures(file(data), 4);
    ASSERT_TRUE(sigs) << sigs.error().text;
    EXPECT_EQ(sigs->block_md5s, testing::block_hashes_of(data));
    ASSERT_EQ(sigs->sub_blocks.size(), 3u);
    EXPECT_EQ(sigs->sub_blocks[0].size(), 16u);
    ASSERT_EQ(sigs->sub_blocks[2].size(), 4u);
    // A trailing piece of 20 bytes is too short for a weak signature.
    EXPECT_EQ(sigs->sub_blocks[2][3].xor_value, 0u);
    EXPECT_EQ(sigs->sub_blocks[2][3].md5,
              testing::md5_text(std::span<const std::uint8_t>(data.data() + data.size() - 20, 20)));
    std::uint32_t blocks[] = {0, 1, 2};
    SubBlockIndex from_library;
    add_sub_block_signatures(from_library, blocks, sigs->sub_blocks);
    EXPECT_EQ(from_library, testing::server_index(data, blocks));
}

// A candidate's number is block * 16 + position: m1 is 3 * 16 + 1 = 49 and n0 is 1 * 16 + 0 = 16.
// The skipped m0 still takes up position 0. The third list has no requested block and is ignored.
TEST(SubBlockIndexFill, numbers_candidates_by_block_and_position_skipping_xor_zero) {
    std::uint32_t blocks[] = {3, 1};
    std::vector<std::vector<SubBlockSig>> lists = {
        {{0, "m0"}, {7, "m1"}, {9, "m2"}},
        {{7, "n0"}},
        {{7, "beyond the request"}},
    };
    SubBlockIndex index;
    add_sub_block_signatures(index, blocks, lists);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_FALSE(index.contains(0));
    // Same signature: the earlier-requested block first.
    EXPECT_EQ(index[7], (std::vector<SubBlockCandidate>{{"m1", 49, 0, false}, {"n0", 16, 0, false}}));
    EXPECT_EQ(index[9], (std::vector<SubBlockCandidate>{{"m2", 50, 0, false}}));
}

// Lists are paired with blocks by position, so blocks 1 and 2 are passed over here and must not be
// read past the end of lists.
TEST(SubBlockIndexFill, requested_blocks_without_a_list_add_nothing) {
    std::uint32_t blocks[] = {0, 1, 2};
    std::vector<std::vector<SubBlockSig>> lists = {{{5, "a"}}};
    SubBlockIndex index;
    add_sub_block_signatures(index, blocks, lists);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[5].front().sub_block, 0u);
}

}  // namespace
}  // namespace kestro_vadu::blockmode
