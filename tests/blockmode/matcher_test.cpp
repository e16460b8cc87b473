/*
 * Checks how a transfer is planned as copies of 1 MiB blocks the other side holds, copies of 64
 * KiB sub-blocks found at any byte offset, and new bytes for the rest. The first tests plan from
 * made-up hash texts with no file behind them. The later ones write a local file, hash both sides,
 * index the sub-blocks of the server blocks to search for, and let the planner scan the file. A
 * scan marks the index entries it uses, so a second plan needs a freshly built index. The last
 * tests set a limit on new bytes and check that planning ends early only when passing it is
 * certain.
 */
#include "blockmode/matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "blockmode/file_io.h"
#include "blockmode/scan.h"
#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::Bytes;
using testing::random_bytes;

constexpr std::uint64_t MiB = kBlockSize;
constexpr std::uint64_t KiB64 = kSubBlockSize;

// Sub-blocks are numbered through the whole file, 16 to a block, so number 17 starts at 17 *
// 65,536 = 1,114,112, which is 1 MiB + 64 KiB. The data must hold the full 64 KiB from there. The
// result is a view, valid only while the data is neither resized nor destroyed.
std::span<const std::uint8_t> sub_block_of(const Bytes& data, std::uint32_t n) {
    return std::span<const std::uint8_t>(data).subspan(n * KiB64, KiB64);
}

// Overwrites in place and never grows the data, so the offset plus the length of the bytes must
// stay within it.
void place(Bytes& data, std::size_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes inserted(const Bytes& data, std::size_t at, const Bytes& extra) {
    Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return out;
}

// Plans are compared with exact expected lists, so their order is part of the contract: block
// copies first, then sub-block copies, then new bytes, by rising offset within a kind. Plans of no
// or one action pass, as the loop starts at the second.
void expect_sorted(const BlockPlan& plan) {
    // Turns the variant's index around so that its first alternative sorts last: index 1 becomes
    // 0, index 2 becomes 1 and index 0 becomes 2.
    auto rank = [](const BlockAction& a) { return static_cast<int>((a.index() + 2) % 3); };  // copy, sub, add
    for (std::size_t i = 1; i < plan.size(); ++i) {
        auto offset = [](const BlockAction& a) { return std::visit([](const auto& x) { return x.offset; }, a); };
        // The offsets must strictly rise, so two actions of one kind at the same offset fail as
        // well.
        bool ordered = rank(plan[i - 1]) < rank(plan[i]) ||
                       (rank(plan[i - 1]) == rank(plan[i]) && offset(plan[i - 1]) < offset(plan[i]));
        EXPECT_TRUE(ordered) << "actions " << i - 1 << " and " << i << " out of order";
    }
}

class Planning : public ::testing::Test {
protected:
    kestro_vadu::testing::TempDir dir;
    std::filesystem::path local_path() const { return dir.path() / "local.bin"; }

    // Writes the local file and plans its upload against the server's copy,
    // with the index of the server blocks the local file lacks.
    BlockPlan plan_upload(const Bytes& server, const Bytes& local) {
        testing::write_bytes(local_path(), local);
        auto s = testing::block_hashes_of(server);
        auto l = testing::block_hashes_of(local);
        // Gives the indexes of server blocks whose hash occurs nowhere in the local file. Only
        // their sub-blocks are worth searching for; the others can be copied whole.
        auto missing = blocks_missing_from(s, l);
        SubBlockIndex index = testing::server_index(server, missing);
        // With no such server block there is nothing to search for, and a null index makes the
        // planner work from the hashes alone.
        auto plan = diff_upload_blocks(l, s, local_path(), local.size(), missing.empty() ? nullptr : &index);
        EXPECT_TRUE(plan) << plan.error().text;
        // The ASSERT macros need a function that returns void, so the failure is noted above and
        // an empty plan goes back, which then also differs from what the caller expects.
        if (!plan) return {};
        expect_sorted(*plan);
        return *plan;
    }

    // The block download's choice: server sub-blocks of the blocks at the
    // indexes of the changed local blocks.
    BlockPlan plan_download(const Bytes& server, const Bytes& local) {
        testing::write_bytes(local_path(), local);
        auto s = testing::block_hashes_of(server);
        auto l = testing::block_hashes_of(local);
        // The arguments are swapped compared with the upload: these are indexes of local blocks
        // the server lacks, used below as indexes of server blocks.
        auto changed = blocks_missing_from(l, s);
        SubBlockIndex index = testing::server_index(server, changed);
        bool with_index = !changed.empty() && !l.empty();
        // The file to be built is the server's here, so its hashes come first and its size is the
        // one passed, while the file scanned is still the local one.
        auto plan = diff_download_blocks(s, l, local_path(), server.size(), with_index ? &index : nullptr);
        EXPECT_TRUE(plan) << plan.error().text;
        if (!plan) return {};
        expect_sorted(*plan);
        return *plan;
    }
};

// The server has no blocks, so everything is new. 2,621,440 bytes are two and a half blocks, and
// the last add is cut to 2,621,440 - 2,097,152 = 524,288 bytes. The path does not exist, which
// shows that a plan without an index never opens the file.
TEST(PlanArithmetic, a_new_file_travels_as_one_add_per_block) {
    std::vector<std::string> local = {"a", "b", "c"};
    auto plan = diff_upload_blocks(local, {}, "/nonexistent", 2'621'440, nullptr);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(*plan, (BlockPlan{AddBlock{0, 1'048'576}, AddBlock{1'048'576, 1'048'576}, AddBlock{2'097'152, 524'288}}));
}

TEST(PlanArithmetic, upload_sends_changed_blocks_apart_when_the_server_lost_none_but_download_fetches_gaps) {
    // Two new blocks after one both sides hold; nothing is read from disk.
    std::vector<std::string> grown = {"A", "X", "Y"};
    std::vector<std::string> old = {"A"};
    const std::uint64_t size = 2 * MiB + 500;
    auto up = diff_upload_blocks(grown, old, "/nonexistent", size, nullptr);
    ASSERT_TRUE(up) << up.error().text;
    // The new bytes from 1 MiB to the end stay split at the block boundary, as one full block and
    // one of 500 bytes.
    EXPECT_EQ(*up,
              (BlockPlan{CopyBlock{0, 0}, AddBlock{MiB, static_cast<std::uint32_t>(MiB)}, AddBlock{2 * MiB, 500}}));
    auto down = diff_download_blocks(grown, old, "/nonexistent", size, nullptr);
    ASSERT_TRUE(down) << down.error().text;
    // The same two blocks become a single add of 1,048,576 + 500 = 1,049,076 bytes, so one gap is
    // fetched as one range.
    EXPECT_EQ(*down, (BlockPlan{CopyBlock{0, 0}, AddBlock{MiB, static_cast<std::uint32_t>(MiB + 500)}}));
}

// The server holds S at 0 and at 2, and both local S blocks copy from 0. Unlike a sub-block, a
// whole block may be the source of several copies. Q comes from 3 and R from 1, so a block's
// position need not agree on the two sides.
TEST(PlanArithmetic, equal_blocks_copy_from_the_lowest_equal_index) {
    std::vector<std::string> local = {"Q", "R", "S", "S"};
    std::vector<std::string> server = {"S", "R", "S", "Q"};
    auto plan = diff_upload_blocks(local, server, "/nonexistent", 4 * MiB, nullptr);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(*plan, (BlockPlan{CopyBlock{3, 0}, CopyBlock{1, MiB}, CopyBlock{0, 2 * MiB}, CopyBlock{0, 3 * MiB}}));
    EXPECT_EQ(new_bytes(*plan), 0u);
}

// Upper and lower case count as different texts, so a hash written in the other case is a missing
// block. The search ignores position: of a, b, c against c, a only b at index 1 is missing. An
// empty first list gives an empty answer.
TEST(PlanArithmetic, hash_texts_compare_exactly) {
    std::vector<std::string> local = {"abcdef"};
    std::vector<std::string> server = {"ABCDEF"};
    EXPECT_EQ(blocks_missing_from(local, server), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(blocks_missing_from(std::vector<std::string>{"a", "b", "c"}, std::vector<std::string>{"c", "a"}),
              (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(blocks_missing_from({}, server).empty());
}

TEST(PlanArithmetic, the_new_bytes_limit_is_256_MiB_inclusive) {
    // 200,000,000 + 68,435,456 = 268,435,456, exactly 256 MiB. The gap between the two adds shows
    // that lengths are summed, not the span they cover.
    BlockPlan at_limit = {AddBlock{0, 200'000'000}, AddBlock{300'000'000, 68'435'456}};
    EXPECT_EQ(new_bytes(at_limit), kMaxNewBytes);
    EXPECT_TRUE(check_new_bytes(at_limit));
    BlockPlan over = at_limit;
    over.push_back(AddBlock{400'000'000, 1});
    auto r = check_new_bytes(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "268435457 new bytes is too much for one block transfer — use a full transfer");
    // Copies cost nothing, whatever their number.
    BlockPlan copies = {CopyBlock{0, 0}, CopySubBlock{3, 5}, AddBlock{9, 10}};
    // Only the add counts, with its 10 bytes: a limit of 10 lets the plan through and a limit of 9
    // refuses it.
    EXPECT_TRUE(check_new_bytes(copies, 10));
    EXPECT_FALSE(check_new_bytes(copies, 9));
}

TEST_F(Planning, a_window_known_to_hold_a_server_sub_block_is_taken_without_hashing_it) {
    // The local window at 1 MiB + 64 KiB starts as the server's sub-block 17
    // does (so its weak signature finds it) but differs further on: only its
    // MD5 can tell them apart, and a window named known is not hashed.
    const Bytes server = random_bytes(2 * MiB, 41);
    Bytes local = server;
    local[MiB + 5] ^= 1;             // block 1 differs
    local[MiB + KiB64 + 1000] ^= 1;  // and so does its sub-block 1, past its first 32 bytes
    testing::write_bytes(local_path(), local);
    const auto s = testing::block_hashes_of(server);
    const auto l = testing::block_hashes_of(local);
    const auto missing = blocks_missing_from(s, l);
    // Zero can stand for "not copied" here, because block 0 is unchanged and copied whole, so a
    // sub-block copy can only lie at 1 MiB or later.
    auto copied_at = [](const BlockPlan& plan, std::uint32_t sub_block) {
        for (const auto& a : plan)
            if (const auto* c = std::get_if<CopySubBlock>(&a); c && c->sub_block == sub_block) return c->offset;
        return std::uint64_t{0};
    };

    SubBlockIndex plain = testing::server_index(server, missing);
    auto hashed = diff_upload_blocks(l, s, local_path(), local.size(), &plain);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(copied_at(*hashed, 17), 0u) << "its MD5 differs";
    // The refused window does not throw the scan off: the next sub-block is still found right
    // behind it.
    EXPECT_EQ(copied_at(*hashed, 18), MiB + 2 * KiB64);

    SubBlockIndex index = testing::server_index(server, missing);
    // Names a window by its offset in the local file and gives the server sub-block it holds. The
    // planner takes this on the caller's word.
    const KnownWindows known{{MiB + KiB64, 17}};
    auto trusted = diff_upload_blocks(l, s, local_path(), local.size(), &index, kNoNewBytesLimit, &known);
    ASSERT_TRUE(trusted);
    // The bytes at this place do differ, so the copy can only appear if the MD5 was skipped.
    // Whoever fills the known windows must therefore be sure of their content.
    EXPECT_EQ(copied_at(*trusted, 17), MiB + KiB64);
    EXPECT_EQ(copied_at(*trusted, 18), MiB + 2 * KiB64);
}

// The last block has only 123 bytes and is still copied, since block hashes are compared whatever
// the block's length. Only sub-blocks must be full to match.
TEST_F(Planning, an_unchanged_file_is_block_copies_only) {
    Bytes data = random_bytes(3 * MiB + 123, 1);
    EXPECT_EQ(plan_upload(data, data),
              (BlockPlan{CopyBlock{0, 0}, CopyBlock{1, MiB}, CopyBlock{2, 2 * MiB}, CopyBlock{3, 3 * MiB}}));
}

// The file has 48 sub-blocks. The insertion at 100 splits sub-block 0, while 1 to 47 survive ten
// bytes further on, found although no block hash agrees any more. New are the 65,536 bytes of
// sub-block 0 plus the ten, 65,546 in one add.
TEST_F(Planning, ten_bytes_inserted_near_the_start_shift_every_later_sub_block) {
    Bytes server = random_bytes(3 * MiB, 2);
    Bytes local = inserted(server, 100, random_bytes(10, 3));
    BlockPlan plan = plan_upload(server, local);
    BlockPlan expected;
    for (std::uint32_t n = 1; n <= 47; ++n) expected.push_back(CopySubBlock{n, n * KiB64 + 10});
    expected.push_back(AddBlock{0, 65'546});
    EXPECT_EQ(plan, expected);
}

// Sub-block 1 covers 65,536 to 131,071, so the cut at 70,000 damages only that one. Sub-block 0
// stays in place, 2 to 31 move back by ten, and what is left of sub-block 1 travels as 65,526
// bytes.
TEST_F(Planning, deleted_bytes_shift_sub_blocks_back) {
    Bytes server = random_bytes(2 * MiB, 4);
    Bytes local = server;
    local.erase(local.begin() + 70'000, local.begin() + 70'010);  // inside sub-block 1
    BlockPlan plan = plan_upload(server, local);
    BlockPlan expected = {CopySubBlock{0, 0}};
    for (std::uint32_t n = 2; n <= 31; ++n) expected.push_back(CopySubBlock{n, n * KiB64 - 10});
    expected.push_back(AddBlock{KiB64, static_cast<std::uint32_t>(KiB64 - 10)});
    EXPECT_EQ(plan, expected);
}

TEST_F(Planning, a_changed_byte_costs_one_sub_block_and_the_run_end_still_matches) {
    Bytes server = random_bytes(4 * MiB, 5);
    Bytes local = server;
    // As its start is unchanged, the weak signature still matches and the MD5 has to turn the
    // window down. Only block 1 is scanned, with sub-blocks 16 to 31.
    local[MiB + 8 * KiB64 + 5000] ^= 0xFF;  // sub-block 24; its first 32 bytes are unchanged
    BlockPlan plan = plan_upload(server, local);
    BlockPlan expected = {CopyBlock{0, 0}, CopyBlock{2, 2 * MiB}, CopyBlock{3, 3 * MiB}};
    for (std::uint32_t n = 16; n <= 31; ++n)
        if (n != 24) expected.push_back(CopySubBlock{n, n * KiB64});  // 31 ends exactly at the run's end
    expected.push_back(AddBlock{24 * KiB64, static_cast<std::uint32_t>(KiB64)});
    EXPECT_EQ(plan, expected);
}

TEST_F(Planning, a_sub_block_is_used_once_per_plan_even_across_runs) {
    Bytes server = random_bytes(3 * MiB, 6);
    Bytes local = random_bytes(3 * MiB, 7);
    // The kept block splits the scan into two runs, 0 to 1 MiB and 2 MiB to 3 MiB, which share one
    // index.
    place(local, MiB, std::span<const std::uint8_t>(server).subspan(MiB, MiB));  // block 1 kept
    place(local, 1000, sub_block_of(server, 5));
    place(local, 2 * MiB + 5000, sub_block_of(server, 5));
    BlockPlan plan = plan_upload(server, local);
    // The first run uses up sub-block 5 at 1000, so its second appearance travels as new bytes
    // with the rest of block 2. In the first run the remainder starts at 1000 + 65,536 = 66,536
    // and is 1,048,576 - 66,536 = 982,040 bytes long.
    EXPECT_EQ(plan, (BlockPlan{CopyBlock{1, MiB}, CopySubBlock{5, 1000}, AddBlock{0, 1000},
                               AddBlock{1000 + KiB64, static_cast<std::uint32_t>(MiB - 1000 - KiB64)},
                               AddBlock{2 * MiB, static_cast<std::uint32_t>(MiB)}}));
}

TEST_F(Planning, equal_candidates_are_taken_in_list_order) {
    Bytes server = random_bytes(2 * MiB, 8);
    // Number 20 lies in block 1, so the two equal candidates come from different blocks.
    place(server, 20 * KiB64, sub_block_of(server, 2));  // sub-blocks 2 and 20 are equal
    Bytes local = random_bytes(2 * MiB, 9);
    place(local, 3000, sub_block_of(server, 2));
    place(local, MiB + 7000, sub_block_of(server, 2));
    BlockPlan plan = plan_upload(server, local);
    std::vector<CopySubBlock> subs;
    for (const auto& a : plan)
        if (const auto* s = std::get_if<CopySubBlock>(&a)) subs.push_back(*s);
    // The first window takes 2, the earlier candidate. As that one is then used, the second window
    // falls to 20.
    EXPECT_EQ(subs, (std::vector<CopySubBlock>{{2, 3000}, {20, MiB + 7000}}));
}

// In a download the sub-block number gives the place in the new file, and the offset tells where
// its bytes lie in the old local one. Server sub-block 17 starts at 1,114,112 and is found locally
// at 1,114,112 - 65,526 = 1,048,586.
TEST_F(Planning, download_copies_a_found_sub_block_to_its_place_in_the_new_file) {
    Bytes server = random_bytes(2 * MiB, 10);
    Bytes local(server.begin() + 65'526, server.end());  // the first 65,526 bytes are gone
    BlockPlan plan = plan_download(server, local);
    BlockPlan expected;
    for (std::uint32_t n = 1; n <= 31; ++n) expected.push_back(CopySubBlock{n, n * KiB64 - 65'526});
    // The local file still has the last ten bytes of sub-block 0, too few to match, so it is
    // fetched whole. This offset is in the new file, unlike that of the copies.
    expected.push_back(AddBlock{0, static_cast<std::uint32_t>(KiB64)});
    EXPECT_EQ(plan, expected);
    EXPECT_NE(std::find(plan.begin(), plan.end(), BlockAction{CopySubBlock{17, 1'048'586}}), plan.end());
}

// The server's last sub-block, number 16, has only 100 bytes. They are in the local file too,
// moved to 1 MiB + 50, but only windows of the full 64 KiB are compared, so they are sent again.
TEST_F(Planning, a_short_last_sub_block_is_never_matched_and_travels_as_new_bytes) {
    Bytes server = random_bytes(MiB + 100, 11);
    Bytes local = inserted(server, 0, random_bytes(50, 12));
    BlockPlan plan = plan_upload(server, local);
    BlockPlan expected;
    for (std::uint32_t n = 0; n <= 15; ++n) expected.push_back(CopySubBlock{n, n * KiB64 + 50});
    expected.push_back(AddBlock{0, 50});
    expected.push_back(AddBlock{MiB + 50, 100});
    EXPECT_EQ(plan, expected);
}

TEST_F(Planning, matcher_errors_end_the_planning) {
    SubBlockIndex index;
    // An entry made by hand is enough, as nothing needs to match: it gives the planner a reason to
    // open the file.
    index[1].push_back(SubBlockCandidate{"m", 0, 0, false});
    auto missing = diff_upload_blocks(std::vector<std::string>{"x"}, std::vector<std::string>{"y"}, dir.path() / "gone",
                                      MiB, &index);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Cannot open file for matching: No such file or directory");
    // A folder can be opened for reading but not read, so this reaches the read error behind the
    // successful open.
    auto folder = match_blocks(dir.path(), index, 0, MiB);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "Read error: Is a directory");
}

// Windows around the end of the matcher's first 512 KiB buffer: ending a few
// bytes before it (no signature may be computed past the buffer), ending
// exactly at it, and running a few bytes past it (found in the next buffer).
TEST_F(Planning, windows_at_the_edge_of_the_scan_buffer_are_all_found) {
    constexpr std::size_t kBuffer = 524'288;
    // The starts are 458,749, 458,752, 458,754 and 524,287. The windows end three bytes before the
    // buffer's end, at it and two bytes past it; the last begins on the buffer's final byte.
    const std::size_t starts[] = {kBuffer - KiB64 - 3, kBuffer - KiB64, kBuffer - KiB64 + 2, kBuffer - 1};
    Bytes server = random_bytes(MiB, 13);
    for (std::size_t start : starts) {
        Bytes local = random_bytes(MiB, static_cast<std::uint32_t>(start));
        place(local, start, sub_block_of(server, 3));
        place(local, start + KiB64, sub_block_of(server, 7));  // right behind, across the edge
        testing::write_bytes(local_path(), local);
        std::uint32_t blocks[] = {0};
        SubBlockIndex index = testing::server_index(server, blocks);
        ASSERT_TRUE(match_blocks(local_path(), index, 0, MiB));
        std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
        for (const auto& [_, list] : index)
            for (const auto& c : list)
                if (c.used) found.emplace_back(c.sub_block, c.matched_offset);
        // The index is walked by weak signature, which says nothing about position, so the matches
        // are sorted before they are compared.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{3, start}, {7, start + KiB64}}))
            << "sub-block placed at " << start;
    }
}

TEST_F(Planning, the_scan_stays_inside_its_range_and_the_file) {
    Bytes server = random_bytes(MiB, 14);
    Bytes local = random_bytes(MiB, 15);
    place(local, 100, sub_block_of(server, 1));
    place(local, MiB - KiB64, sub_block_of(server, 2));
    testing::write_bytes(local_path(), local);
    std::uint32_t blocks[] = {0};
    struct Case {
        std::uint64_t start, end;
        bool finds_first, finds_last;
    };
    const Case cases[] = {
        {0, MiB, true, true},
        {0, MiB - 1, true, false},      // the last window would end past the range
        {101, MiB, false, true},        // the first one starts before it
        {0, 100 + KiB64, true, false},  // exactly the first window
        {0, 5 * MiB, true, true},       // a range past the end of the file
        {2 * MiB, 3 * MiB, false, false},
    };
    for (const auto& c : cases) {
        SubBlockIndex index = testing::server_index(server, blocks);
        // Every case must succeed, even the range that begins past the end of the file: finding
        // nothing is not an error.
        ASSERT_TRUE(match_blocks(local_path(), index, c.start, c.end));
        bool first = false, last = false;
        for (const auto& [_, list] : index)
            for (const auto& cand : list) {
                // A match at another offset counts as not found, so a stray hit cannot hide a
                // missed window.
                if (cand.used && cand.sub_block == 1) first = cand.matched_offset == 100;
                if (cand.used && cand.sub_block == 2) last = cand.matched_offset == MiB - KiB64;
            }
        EXPECT_EQ(first, c.finds_first) << c.start << ".." << c.end;
        EXPECT_EQ(last, c.finds_last) << c.start << ".." << c.end;
    }
}

}  // namespace
}  // namespace kestro_vadu::blockmode

namespace kestro_vadu::blockmode {
namespace {

using testing::Bytes;
using testing::random_bytes;

constexpr std::uint64_t kMiB = kBlockSize;

// Reads the count at the head of the refusal, so "268435457 new bytes is too much..." gives
// 268,435,457. The tests can then bound the number, which depends on how far the scan got.
std::uint64_t refused_count(const std::string& text) {
    const std::string tail = " new bytes is too much for one block transfer — use a full transfer";
    EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) << text;
    return std::stoull(text.substr(0, text.size() - tail.size()));
}

// Also false for a sub-block that is not in the index at all, so a caller expecting false should
// know it was put there.
bool found(const SubBlockIndex& index, std::uint32_t sub_block) {
    for (const auto& [_, list] : index)
        for (const auto& c : list)
            if (c.sub_block == sub_block) return c.used;
    return false;
}

class LimitedPlanning : public ::testing::Test {
protected:
    kestro_vadu::testing::TempDir dir;
    std::filesystem::path path() const { return dir.path() / "local.bin"; }
    struct Setup {
        std::vector<std::string> local, server;
        std::vector<std::uint32_t> missing;
    };
    // Puts the local file on disk before any planning, which scans it, and returns the hashes and
    // the missing server blocks. The index is left to the caller, who needs a new one for each
    // plan.
    Setup write(const Bytes& server, const Bytes& local) {
        testing::write_bytes(path(), local);
        Setup s{testing::block_hashes_of(local), testing::block_hashes_of(server), {}};
        s.missing = blocks_missing_from(s.server, s.local);
        return s;
    }
};

// A change everywhere but for one sub-block near the end: with a limit, the
// plan is refused as soon as it is certain to pass it, before the scan gets
// to that sub-block; the count given is new bytes already certain.
TEST_F(LimitedPlanning, a_plan_certain_to_pass_the_limit_is_refused_before_the_scan_ends) {
    const Bytes server = random_bytes(8 * kMiB, 51);
    Bytes local = random_bytes(8 * kMiB, 52);
    const auto late = std::span<const std::uint8_t>(server).subspan(3 * kSubBlockSize, kSubBlockSize);
    std::copy(late.begin(), late.end(), local.begin() + static_cast<std::ptrdiff_t>(7 * kMiB + 100));
    const Setup s = write(server, local);

    SubBlockIndex index = testing::server_index(server, s.missing);
    auto refused = diff_upload_blocks(s.local, s.server, path(), local.size(), &index, 2 * kMiB);
    ASSERT_FALSE(refused);
    const std::uint64_t certain = refused_count(refused.error().text);
    // The count need not be the final one: it is above the 2 MiB limit and at most the size of the
    // file.
    EXPECT_GT(certain, 2 * kMiB);
    EXPECT_LE(certain, 8 * kMiB);
    // The sub-block was put at 7 MiB + 100. That it is still unused shows that the scan stopped
    // before reaching it.
    EXPECT_FALSE(found(index, 3));

    // Scanned to its end, the plan finds it; a limit it keeps to changes
    // nothing.
    SubBlockIndex whole_index = testing::server_index(server, s.missing);
    auto whole = diff_upload_blocks(s.local, s.server, path(), local.size(), &whole_index);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(found(whole_index, 3));
    // All but the one sub-block found is new: 8,388,608 - 65,536 = 8,323,072 bytes.
    EXPECT_EQ(new_bytes(*whole), 8 * kMiB - kSubBlockSize);
    SubBlockIndex kept_index = testing::server_index(server, s.missing);
    // The limit is exactly what the plan needs, and it is inclusive, so early refusal must not be
    // off by a single byte.
    auto kept = diff_upload_blocks(s.local, s.server, path(), local.size(), &kept_index, new_bytes(*whole));
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(*kept, *whole);
}

// Ten bytes inserted near the start make every block differ, though nearly
// every sub-block is still there: a limit far below the differing bytes must
// not refuse what the scan then finds.
TEST_F(LimitedPlanning, a_shifted_file_keeps_its_plan_under_a_limit_below_its_differing_bytes) {
    const Bytes server = random_bytes(6 * kMiB, 53);
    Bytes local(server.begin(), server.begin() + 100);
    const Bytes extra = random_bytes(10, 54);
    local.insert(local.end(), extra.begin(), extra.end());
    local.insert(local.end(), server.begin() + 100, server.end());
    const Setup s = write(server, local);

    SubBlockIndex free_index = testing::server_index(server, s.missing);
    auto unlimited = diff_upload_blocks(s.local, s.server, path(), local.size(), &free_index);
    SubBlockIndex limited_index = testing::server_index(server, s.missing);
    auto limited = diff_upload_blocks(s.local, s.server, path(), local.size(), &limited_index, kMiB);
    ASSERT_TRUE(unlimited && limited) << (limited ? "" : limited.error().text);
    EXPECT_EQ(*limited, *unlimited);
    // All 6 MiB + 10 bytes lie in blocks that differ, six times the limit, but only sub-block 0
    // and the ten inserted bytes are really new.
    EXPECT_LT(new_bytes(*limited), kMiB);
}

// The bound that may end a scan early, on one thread and on several: sure of
// a change everywhere, unable to tell for a shifted file.
TEST_F(LimitedPlanning, the_early_bound_agrees_on_any_number_of_threads) {
    const Bytes server = random_bytes(6 * kMiB, 55);
    struct Case {
        const char* what;
        Bytes local;
        bool certain;
    } cases[] = {
        {"changed everywhere", random_bytes(6 * kMiB, 56), true},
        {"shifted by one byte",
         [&] {
             // One byte in front and the last one dropped keep the size at 6 MiB, so the same run
             // fits both cases.
             Bytes b(1, 7);
             b.insert(b.end(), server.begin(), server.end() - 1);
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Setup s = write(server, c.local);
        SubBlockIndex index = testing::server_index(server, s.missing);
        const detail::SignatureTable table(index);
        detail::Fd fd = detail::open_read(path());
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {{0, 6 * kMiB}};
        for (unsigned threads : {1u, 3u}) {
            auto bound = detail::certainly_over_limit(fd.get(), table, runs, 6 * kMiB, 96, kMiB, threads);
            ASSERT_TRUE(bound) << bound.error().text;
            // There are two layers: the outer result fails when the check itself fails, the inner
            // value is empty when passing the limit is not certain. Empty is a normal answer and
            // leaves the decision to the full scan.
            EXPECT_EQ(bound->has_value(), c.certain) << threads;
            if (*bound) {
                EXPECT_GT(**bound, kMiB);
            }
        }
    }
}

}  // namespace
}  // namespace kestro_vadu::blockmode
