// Both directions of the block delta end to end, without a network: the
// upload body is executed the way the server executes it, and the download
// rebuilds the server's copy from the cached one and the fetched ranges.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/md5.h"
#include "blockmode/builder.h"
#include "blockmode/ranges.h"
#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::random_bytes;

// Tied to the block size, so the sizes and offsets below can be placed exactly on, before or after
// a block border: 3 * MiB + 5 is three full blocks and a fourth of 5 bytes.
constexpr std::size_t MiB = kBlockSize;

// The copies are functions and not buffers, so the table holds no megabytes while it waits. A test
// calls server() first and hands the result to local.
struct Scenario {
    const char* name;
    std::function<Bytes()> server;
    std::function<Bytes(const Bytes&)> local;  // from the server's copy
};

// An offset past the end is clamped and appends. Inserting 7 bytes at 70'000 moves the old byte
// 70'000 to 70'007, so what follows no longer sits on the old sub-block grid and can be found
// again only by a search at odd offsets.
Bytes with_insert(const Bytes& b, std::size_t at, std::size_t n, std::uint32_t seed) {
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(at, b.size())));
    Bytes extra = random_bytes(n, seed);
    out.insert(out.end(), extra.begin(), extra.end());
    if (at < b.size()) out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    return out;
}

// at + n must not exceed the size, since nothing is clamped here.
Bytes with_delete(const Bytes& b, std::size_t at, std::size_t n) {
    Bytes out = b;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
    return out;
}

// XOR with a non-zero value changes the byte whatever it was. Each offset must lie inside the
// data, and naming one twice would restore it.
Bytes with_flips(const Bytes& b, std::initializer_list<std::size_t> at) {
    Bytes out = b;
    for (auto i : at) out[i] ^= 0x5A;
    return out;
}

// The fixed seeds differ between server and inserted data, so new bytes do not match old ones by
// accident. In the unaligned case the insert shifts data by +10 and the delete by -4096, which
// leaves the bytes behind both at -4086.
const Scenario kScenarios[] = {
    {"small file edited", [] { return random_bytes(1000, 1); }, [](const Bytes& s) { return with_flips(s, {3}); }},
    {"exactly 256 KiB with an insert", [] { return random_bytes(262'144, 2); },
     [](const Bytes& s) { return with_insert(s, 70'000, 7, 3); }},
    {"unaligned 3.3 MiB, insert delete and change", [] { return random_bytes(3 * MiB + 314'159, 4); },
     [](const Bytes& s) { return with_flips(with_delete(with_insert(s, 100, 10, 5), 2 * MiB, 4096), {3 * MiB}); }},
    {"multi-MiB scattered changes", [] { return random_bytes(6 * MiB, 6); },
     [](const Bytes& s) {
         // Edges on purpose: the file's first byte, the last byte of a sub-block, the first byte
         // of another, and the file's last byte. Blocks 2 and 4 stay identical.
         return with_flips(s, {0, MiB + 65'535, 3 * MiB + 131'072, 6 * MiB - 1});
     }},
    {"appended", [] { return random_bytes(2 * MiB, 7); },
     [](const Bytes& s) { return with_insert(s, s.size(), MiB + 17, 8); }},
    {"truncated", [] { return random_bytes(3 * MiB + 5, 9); },
     [](const Bytes& s) { return Bytes(s.begin(), s.begin() + 1'500'000); }},
    {"blocks reordered", [] { return random_bytes(3 * MiB, 10); },
     [](const Bytes& s) {
         // The server's blocks 0, 1, 2 become 2, 0, 1. Each MD5 is still known to the other side,
         // but at another index, so matching by position would miss them.
         Bytes out(s.begin() + 2 * MiB, s.end());
         out.insert(out.end(), s.begin(), s.begin() + 2 * MiB);
         return out;
     }},
    {"nothing in common", [] { return random_bytes(2 * MiB + 1, 11); },
     [](const Bytes&) { return random_bytes(MiB + 3, 12); }},
    {"emptied", [] { return random_bytes(MiB, 13); }, [](const Bytes&) { return Bytes{}; }},
    {"from empty", [] { return Bytes{}; }, [](const Bytes&) { return random_bytes(300'000, 14); }},
};

class RoundTrip : public ::testing::TestWithParam<Scenario> {
protected:
    kestro_vadu::testing::TempDir dir;
};

// The server's blocks that the local file lacks are the ones that need sub-block signatures;
// blocks with equal MD5s are matched whole. When none is missing, the planner gets no index at
// all.
TEST_P(RoundTrip, the_upload_body_rebuilds_the_local_file_on_the_server) {
    const Bytes server = GetParam().server();
    const Bytes local = GetParam().local(server);
    auto path = dir.path() / "local.bin";
    testing::write_bytes(path, local);

    auto local_hashes = block_md5_list(path);
    ASSERT_TRUE(local_hashes) << local_hashes.error().text;
    auto server_hashes = testing::block_hashes_of(server);
    auto missing = blocks_missing_from(server_hashes, *local_hashes);
    SubBlockIndex index = testing::server_index(server, missing);
    auto plan =
        diff_upload_blocks(*local_hashes, server_hashes, path, local.size(), missing.empty() ? nullptr : &index);
    ASSERT_TRUE(plan) << plan.error().text;
    auto body = encode_block_upload(42, base::md5_bytes(local), local.size(), *plan, path);
    ASSERT_TRUE(body) << body.error().text;
    // The length predicted from the plan has to equal the body really written.
    EXPECT_EQ(body->size(), encoded_length(29, *plan));

    auto rebuilt = testing::apply_upload_body(*body, server);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text;
    EXPECT_TRUE(*rebuilt == local);
}

// The roles are swapped against the upload: the plan now describes the server's file, and the
// cached one supplies the reusable bytes.
TEST_P(RoundTrip, the_download_rebuilds_the_servers_copy_from_the_cached_one) {
    const Bytes server = GetParam().server();
    const Bytes local = GetParam().local(server);
    auto path = dir.path() / "cached.docx";
    testing::write_bytes(path, local);

    auto local_hashes = block_md5_list(path);
    ASSERT_TRUE(local_hashes) << local_hashes.error().text;
    auto server_hashes = testing::block_hashes_of(server);
    auto changed = blocks_missing_from(*local_hashes, server_hashes);
    SubBlockIndex index = testing::server_index(server, changed);
    // An empty cached copy has no bytes to search, so an index would be of no use even though
    // every server block is missing.
    bool with_index = !changed.empty() && !local_hashes->empty();
    auto plan = diff_download_blocks(server_hashes, *local_hashes, path, server.size(), with_index ? &index : nullptr);
    ASSERT_TRUE(plan) << plan.error().text;

    // The server answers the ranges as a multipart body.
    auto ranges = coalesce_ranges(*plan);
    std::string body;
    // Both ends of a range are inclusive: 0-99 carries 100 bytes, hence the + 1 in the length.
    for (const auto& r : ranges) {
        body += "\r\n--SEP\r\nContent-Type: application/octet-stream\r\n";
        body += "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                std::to_string(server.size()) + "\r\n\r\n";
        body.append(reinterpret_cast<const char*>(server.data() + r.first), r.last - r.first + 1);
    }
    body += "\r\n--SEP--\r\n";
    std::vector<ByteRangePart> parts;
    // With no range there is no answer to parse; parts stays empty and the cached copy alone must
    // be enough.
    if (!ranges.empty()) {
        auto parsed = parse_multipart_byteranges(
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), "SEP");
        ASSERT_TRUE(parsed) << parsed.error().text;
        parts = std::move(*parsed);
    }
    EXPECT_LE(new_bytes(*plan), server.size());

    // Source and destination are the same path, so the old content has to remain readable until
    // the new file is complete.
    auto r = reconstruct_file(path, path, *plan, parts, testing::md5_text(server));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(testing::read_bytes(path) == server);
}

// Without an index the plan works on whole blocks. The missing part must be noticed, and the
// cached file must survive the failed attempt.
TEST(RoundTripFaults, a_dropped_range_fails_the_rebuild_and_keeps_the_cached_copy) {
    int fetched = 0;
    for (const Scenario& scenario : kScenarios) {
        kestro_vadu::testing::TempDir dir;
        const Bytes server = scenario.server();
        const Bytes local = scenario.local(server);
        auto path = dir.path() / "cached.docx";
        testing::write_bytes(path, local);
        auto local_hashes = block_md5_list(path);
        ASSERT_TRUE(local_hashes);
        auto plan = diff_download_blocks(testing::block_hashes_of(server), *local_hashes, path, server.size(), nullptr);
        ASSERT_TRUE(plan);
        auto ranges = coalesce_ranges(*plan);
        if (ranges.empty()) continue;  // nothing is fetched, nothing can go missing
        ++fetched;
        std::vector<ByteRangePart> parts;
        for (std::size_t i = 1; i < ranges.size(); ++i)  // the first range never arrives
            parts.push_back({ranges[i].first, Bytes(server.begin() + static_cast<std::ptrdiff_t>(ranges[i].first),
                                                    server.begin() + static_cast<std::ptrdiff_t>(ranges[i].last + 1))});
        auto r = reconstruct_file(path, path, *plan, parts, testing::md5_text(server));
        ASSERT_FALSE(r) << scenario.name;
        // rfind with position 0 tests for a prefix; the two sums that follow differ by scenario.
        EXPECT_EQ(r.error().text.rfind("MD5 mismatch after reconstruction: expected=", 0), 0u) << r.error().text;
        EXPECT_TRUE(testing::read_bytes(path) == local) << scenario.name;
        // The one entry is the cached file itself. A leftover temporary file would make it two.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << scenario.name;
    }
    // Keeps the test from passing because every scenario was skipped. Seven of them have a server
    // block that the local copy lacks.
    EXPECT_GE(fetched, 5);
}

// GoogleTest finds this by argument-dependent lookup; otherwise it would print a failing parameter
// as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

INSTANTIATE_TEST_SUITE_P(Files, RoundTrip, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             // Test names may hold letters, digits and underscores, so "3.3 MiB,
                             // insert" becomes "3_3_MiB__insert". Two scenarios must not end up
                             // with the same name.
                             std::string n;
                             for (char c : std::string(p.param.name))
                                 n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return n;
                         });

}  // namespace
}  // namespace kestro_vadu::blockmode
